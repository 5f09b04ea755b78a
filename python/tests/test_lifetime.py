"""Programs that used to kill the interpreter, and the pool's life cycle:
where done-callbacks run, who destroys a pool and when, control calls from
many threads, fork. Every program that could crash runs in its own process,
with a timeout."""

import asyncio
import gc
import os
import re
import threading
import unittest

from kavo import KavoAbandoned, KavoCancelled, Pool, VideoInfo

from .support import BEGIN, WAIT, SimTestCase, needs_all, run_python

# Programs that each once ended the interpreter with a signal. Arguments: a
# stream URL that answers after a short delay (so that done-callbacks are added
# before the download ends), and a file name prefix in a scratch directory.
CRASH_PROGRAMS = [
    ("last reference dropped in a done-callback", r"""
import gc, sys, kavo
url, out = sys.argv[1], sys.argv[2]
jobs = {}
def done(f):
    jobs.pop("pool")          # the last reference to the pool, on the thread resolving f
p = kavo.Pool(2)
jobs["pool"] = p
futures = [p.load_video(url, f"{out}{i}.mp4", 1, 2) for i in range(4)]
futures[0].add_done_callback(done)
del p
sizes = [f.result(timeout=60).size > 0 for f in futures]   # the pool ends its requests before it goes
gc.collect()
with kavo.Pool(1) as q:       # and the process goes on working
    q.load_video(url, f"{out}-after.mp4", 1, 2).result(timeout=60)
print("ok", sizes, len(jobs))
""", "ok [True, True, True, True] 0\n"),
    ("a 400-deep repr and a raising done-callback", r"""
import sys, threading, kavo
url, out = sys.argv[1], sys.argv[2]
class Node:
    def __init__(self, child):
        self.child = child
    def __repr__(self):       # each level a Python call through C: deep on the C stack
        return f"Node({self.child!r})"
nested = None
for _ in range(400):
    nested = Node(nested)
seen, all_seen = [], threading.Event()
def deep(f):
    seen.append(len(repr(nested)))
    if len(seen) == 4:
        all_seen.set()
def raising(f):
    raise RuntimeError("from a done-callback")
p = kavo.Pool(2)
futures = [p.load_video(url, f"{out}{i}.mp4", 1, 2) for i in range(4)]
for f in futures:
    f.add_done_callback(raising)
    f.add_done_callback(deep)
print("all seen", all_seen.wait(60))
p.close()
print("ok", seen)
""", "all seen True\nok [2404, 2404, 2404, 2404]\n"),
    ("stop() and start() from two threads", r"""
import sys, threading, kavo
url, out = sys.argv[1], sys.argv[2]
p = kavo.Pool(2)
def hammer(call):
    for _ in range(100):
        call()
threads = [threading.Thread(target=hammer, args=(c,)) for c in (p.stop, p.start)]
for t in threads: t.start()
for t in threads: t.join()
p.start()
print("ok", p.load_video(url, out + ".mp4", 1, 2).result(timeout=60).size > 0)
p.close()
""", "ok True\n"),
    ("fork with a pool held, a new pool in the child", r"""
import os, sys, kavo
url, out = sys.argv[1], sys.argv[2]
p = kavo.Pool(1)
before = p.load_video(url, out + "-parent.mp4", 1, 2)
pid = os.fork()
if pid == 0:
    try:
        p.stop()
    except RuntimeError:
        print("child: inherited pool refused", flush=True)
    with kavo.Pool(1) as q:
        print("child:", q.load_video(url, out + "-child.mp4", 1, 2).result(timeout=60).size > 0, flush=True)
    sys.exit(0)               # the exit hooks must leave the inherited pool alone
_, status = os.waitpid(pid, 0)
print("parent:", os.waitstatus_to_exitcode(status), before.result(timeout=60).size > 0)
p.close()
""", "child: inherited pool refused\nchild: True\nparent: 0 True\n"),
]


@needs_all
class CrashProgramsTest(SimTestCase):
    def test_programs_exit_normally(self):
        for name, script, expected in CRASH_PROGRAMS:
            with self.subTest(name):
                run = run_python(script, self.sim.url("/cam1/delay/200"), self.out(name.replace(" ", "_")))
                self.assert_exit(run, 0, expected)

    def test_sixteen_threads_racing_stop_start_close(self):
        script = r"""
import random, sys, threading, kavo
url, out = sys.argv[1], sys.argv[2]
p = kavo.Pool(2)
futures, lock = [], threading.Lock()
start = threading.Barrier(16)
def race(n):
    rnd = random.Random(n)
    start.wait()
    for i in range(40):
        call = rnd.choice(["stop", "start", "close", "load"])
        try:
            if call == "load":
                f = p.load_video(url, f"{out}{n}-{i}.mp4", 1, 2)
                with lock:
                    futures.append(f)
            else:
                getattr(p, call)()
        except RuntimeError as e:          # the pool is closed: the only refusal allowed
            assert "closed" in str(e), e
threads = [threading.Thread(target=race, args=(n,)) for n in range(16)]
for t in threads: t.start()
for t in threads: t.join()
p.close()
assert p.closed
ended = [f.done() for f in futures]        # every request ended, one way or another
print("ok", all(ended))
"""
        run = run_python(script, self.sim.url("/cam1/delay/20"), self.out("race"), timeout=120)
        self.assert_exit(run, 0, "ok True\n")


@needs_all
class DispatchTest(SimTestCase):
    def test_slow_done_callback_does_not_delay_another_download(self):
        pool = Pool(2)
        self.addCleanup(pool.close)
        entered, other_done = threading.Event(), threading.Event()
        seen = {}

        def three_seconds(future):
            entered.set()
            # At most 3 s here; the other download ends (and is reported)
            # meanwhile, unless this callback holds it up.
            seen["other ended meanwhile"] = other_done.wait(3)
            seen["thread"] = threading.current_thread()

        first = pool.load_video(self.sim.url("/cam1/delay/200"), self.out("a.mp4"), BEGIN, BEGIN + 1000)
        first.add_done_callback(three_seconds)
        self.assertTrue(entered.wait(WAIT))
        other = pool.load_video(self.sim.url("/cam2"), self.out("b.mp4"), BEGIN, BEGIN + 1000)
        other.add_done_callback(lambda f: other_done.set())
        self.assertIsInstance(other.result(timeout=WAIT), VideoInfo)
        first.result(timeout=WAIT)
        pool.close()
        self.assertTrue(seen["other ended meanwhile"])
        self.assertIsNot(seen["thread"], threading.current_thread())
        self.assertNotIn(seen["thread"], threading.enumerate())  # the pool's threads end with it


@needs_all
class CloseTest(SimTestCase):
    def test_with_waits_for_every_download(self):
        with Pool(1) as pool:
            futures = [pool.load_video(self.sim.url(f"/cam{i}/delay/100"), self.out(f"{i}.mp4"), BEGIN, BEGIN + 1000)
                       for i in range(3)]
        self.assertTrue(pool.closed)
        for i, future in enumerate(futures):
            self.assertEqual(future.result(timeout=0).path, self.out(f"{i}.mp4"))
        self.assertEqual(self.sim.stats()["exports"], 3)

    def test_close_cancel_pending(self):
        pool = Pool(1)
        running = pool.load_video(self.sim.url("/held/delay/120000"), self.out("held.mp4"), BEGIN, BEGIN + 1000)
        self.wait_active(1)
        queued = [pool.load_video(self.sim.url(f"/q{i}"), self.out(f"q{i}.mp4"), BEGIN, BEGIN + 1000)
                  for i in range(2)]
        pool.close(cancel_pending=True)
        for future in queued:
            self.assertIs(type(future.exception(timeout=0)), KavoCancelled)
        self.assertIsInstance(running.exception(timeout=0), KavoAbandoned)
        self.assertEqual(len(self.sim.stats()["requests"]), 1)
        with self.assertRaises(RuntimeError):
            pool.load_video(self.sim.url("/cam1"), self.out("late.mp4"), BEGIN, BEGIN + 1000)

    def test_close_without_waiting_still_finishes(self):
        pool = Pool(1)
        futures = [pool.load_video(self.sim.url(f"/cam{i}/delay/100"), self.out(f"{i}.mp4"), BEGIN, BEGIN + 1000)
                   for i in range(2)]
        pool.close(wait=False)
        self.assertTrue(pool.closed)
        with self.assertRaises(RuntimeError):
            pool.load_video(self.sim.url("/cam1"), self.out("late.mp4"), BEGIN, BEGIN + 1000)
        for future in futures:
            self.assertIsInstance(future.result(timeout=WAIT), VideoInfo)
        pool.close()  # waits for the first close to end the pool

    def test_ctrl_c_while_close_waits_ends_the_pool(self):
        script = r"""
import os, signal, sys, threading, time, kavo
url, out = sys.argv[1], sys.argv[2]
p = kavo.Pool(1)
f = p.load_video(url, out, 1, 2)
while not (os.path.exists(out) and os.path.getsize(out) > 0):   # the stalled download is under way
    time.sleep(0.01)
main = threading.main_thread().ident
def interrupt():   # Ctrl-C once the main thread waits inside close()
    while True:
        frame, names = sys._current_frames().get(main), []
        while frame:
            names.append(frame.f_code.co_name)
            frame = frame.f_back
        if "close" in names and "wait" in names:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.01)
threading.Thread(target=interrupt, daemon=True).start()
try:
    p.close()
except KeyboardInterrupt:
    print("interrupted", type(f.exception(timeout=0)).__name__, p.closed)
"""
        run = run_python(script, self.sim.url("/stall"), self.out("stall.mp4"))
        self.assert_exit(run, 0, "interrupted KavoAbandoned True\n")

    def test_ctrl_c_in_stop_loses_no_cancellation(self):
        # Where a Ctrl-C lands while stop() cancels the queued requests: it is
        # raised out of stop(), every cancelled future has ended by then, and
        # close() (the exit hook's too) has nothing left to wait for.
        script = r"""
import copy, os, signal, sys, threading, time, kavo
url, out, where = sys.argv[1], sys.argv[2], sys.argv[3]
p = kavo.Pool(1)
held = p.load_video(url + "/stall", out + "held.mp4", 1, 2)
while not (os.path.exists(out + "held.mp4") and os.path.getsize(out + "held.mp4") > 0):
    time.sleep(0.01)          # the stalled download is under way; the next ones wait
queued = [p.load_video(url + f"/q{i}", f"{out}q{i}.mp4", 1, 2) for i in range(3)]
lib = p._core.lib = copy.copy(p._core.lib)
real_stop, real_failures = lib.KavoPoolStop, lib.failures
def stop_then_interrupt(handle):
    real_stop(handle)
    raise KeyboardInterrupt   # as the handler of a SIGINT that came during the call
armed = []
def stop_arming(handle):
    armed.append(True)
    return real_stop(handle)
def failures_then_interrupt():   # taken in the callback of the first cancelled request
    lines = real_failures()
    if armed:
        armed.clear()
        raise KeyboardInterrupt
    return lines
def interrupt(future):
    raise KeyboardInterrupt
def signal_at_callback_entry(frame, event, arg):
    # The first Python the library runs during the stop is the callback of a
    # cancelled request: a SIGINT that came during the stop is taken there,
    # before its first line.
    if event == "call" and armed:
        armed.clear()
        signal.raise_signal(signal.SIGINT)
if where == "after the library returned":
    lib.KavoPoolStop = stop_then_interrupt
elif where == "in the library's callback":
    lib.KavoPoolStop, lib.failures = stop_arming, failures_then_interrupt
elif where == "in a done-callback":
    queued[0].add_done_callback(interrupt)
elif where == "while a cancellation is resolved":
    class KavoCancelled(kavo.KavoCancelled):   # the outcome of the first one is being made
        def __init__(self, *args):
            if not armed:
                armed.append(True)
                raise KeyboardInterrupt
            super().__init__(*args)
    kavo.pool.KavoCancelled = KavoCancelled
elif where == "as the pool's lock is let go":
    def interrupt_release(frame, event, arg):
        if (event == "call" and frame.f_code is threading.Condition.__exit__.__code__
                and frame.f_back.f_code.co_filename == kavo.pool.__file__ and not armed):
            armed.append(True)
            raise KeyboardInterrupt
    sys.settrace(interrupt_release)
elif where == "on entering the library's callback":
    lib.KavoPoolStop = stop_arming
    sys.settrace(signal_at_callback_entry)
try:
    p.stop()
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", *[type(f.exception(timeout=0)).__name__ for f in queued])
p.close()
print("closed", *[type(f.exception(timeout=0)).__name__ for f in (held, *queued)])
"""
        interrupted = "interrupted KavoCancelled KavoCancelled KavoCancelled\n"
        cases = [
            ("after the library returned", interrupted),
            ("in the library's callback", interrupted),
            ("on entering the library's callback", interrupted),
            ("while a cancellation is resolved", interrupted),
            ("in a done-callback", interrupted),
            # The pool's lock is let go with no Python code on the way, where
            # a Ctrl-C could leave it held: there is no interrupting it.
            ("as the pool's lock is let go", "not interrupted\n"),
        ]
        for where, first in cases:
            with self.subTest(where=where):
                run = run_python(script, self.sim.url(""), self.out(re.sub(r"\W", "_", where)), where, timeout=30)
                self.assert_exit(run, 0, first + "closed KavoAbandoned KavoCancelled KavoCancelled KavoCancelled\n")

    def test_ctrl_c_in_load_video_inside_with(self):
        # A Ctrl-C before the library has the request (taken after the call
        # that precedes it): leaving the with has nothing to wait for. Once the
        # library has it: the download is the library's, and leaving the with
        # waits for it as for any other.
        script = r"""
import copy, os, sys, kavo
url, out, when = sys.argv[1], sys.argv[2], sys.argv[3]
p = kavo.Pool(1)
lib = p._core.lib = copy.copy(p._core.lib)
real = {"before": lib.failures, "after": lib.KavoPoolLoadVideoAsync}[when]
armed = [True]
def interrupted(*args):   # once, as the handler of a SIGINT that came during the call
    result = real(*args)
    if armed:
        armed.clear()
        raise KeyboardInterrupt
    return result
if when == "before":
    lib.failures = interrupted
else:
    lib.KavoPoolLoadVideoAsync = interrupted
try:
    with p:
        p.load_video(url, out, 1, 2)
except KeyboardInterrupt:
    print("interrupted", p.closed, len(p._core.table), os.path.exists(out) and os.path.getsize(out) > 0)
"""
        for when, downloaded in (("before", False), ("after", True)):
            with self.subTest(when=when):
                run = run_python(script, self.sim.url("/cam1/delay/300"), self.out(f"{when}.mp4"), when, timeout=30)
                self.assert_exit(run, 0, f"interrupted True 0 {downloaded}\n")

    def test_forgotten_pool_finishes_its_requests(self):
        future = Pool(1).load_video(self.sim.url("/cam1/delay/200"), self.out("a.mp4"), BEGIN, BEGIN + 1000)
        gc.collect()
        self.assertEqual(future.result(timeout=WAIT).path, self.out("a.mp4"))


@needs_all
class AsyncioTest(SimTestCase):
    def test_await_inside_asyncio_run(self):
        url, path = self.sim.url("/cam1/delay/300"), self.out("a.mp4")
        ticks = []

        async def ticker(download):
            while not download.done():
                ticks.append(download.done())
                await asyncio.sleep(0.01)

        async def main():
            async with Pool(2) as pool:
                download = asyncio.ensure_future(pool.load_video_async(url, path, BEGIN, BEGIN + 1000))
                await asyncio.gather(download, ticker(download))
                with self.assertRaises(ValueError):  # argument errors are raised as by load_video
                    await pool.load_video_async("/no-host", path, BEGIN, BEGIN + 1000)
                return download.result()

        info = asyncio.run(main())
        self.assertEqual(info.path, path)
        self.assertEqual(os.path.getsize(path), info.size)
        # the loop went on running while the download was under way
        self.assertGreater(len(ticks), 1)


if __name__ == "__main__":
    unittest.main()
