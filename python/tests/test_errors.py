"""Errors that say what went wrong: the causes the library logged, in the
exception; the checks made before anything is sent; a quiet stderr when all
goes well."""

import errno
import os
import socket
import subprocess
import tempfile
import unittest

from kavo import KavoError, KavoStopped, Pool

from .support import BEGIN, WAIT, SimTestCase, child_env, closed_port, needs_all, program_stderr, run_python

# Runs failing downloads one after another and prints, for each, the message
# of its exception and its causes; the library's log goes to TARN_LOG_FILE, and
# the offset of the log before each request lets the test cut it per request.
CAUSES_PROGRAM = r"""
import json, os, sys, kavo
log, outs = sys.argv[1], sys.argv[2:]
results = []
with kavo.Pool(1) as p:
    for url, path in zip(outs[0::2], outs[1::2]):
        start = os.path.getsize(log) if os.path.exists(log) else 0
        e = p.load_video(url, path, 1, 2).exception(timeout=60)
        results.append({"start": start, "message": str(e), "causes": list(e.causes), "code": e.code})
print(json.dumps(results))
"""


@needs_all
class CausesTest(SimTestCase):
    def failing_requests(self):
        return [
            # url, a piece of the message that names the cause
            (f"http://127.0.0.1:{closed_port()}/cam1", "Connection refused"),
            ("http://no-such-host.invalid:8080/cam1", "fail: resolver::async_resolve ("),
            (self.sim.url("/content-length"), "fail: tcp_stream::async_read ("),
            (self.sim.url("/garbage-status"), "fail: tcp_stream::async_read_header ("),
        ]

    def test_message_carries_the_lines_the_library_logged_for_the_request(self):
        cases = self.failing_requests()
        log = self.out("library.log")
        args = [log]
        for i, (url, _) in enumerate(cases):
            args += [url, self.out(f"{i}.mp4")]
        run = run_python(CAUSES_PROGRAM, *args, env=child_env(TARN_LOG_FILE=log, TARN_LOG_LEVEL="1"))
        self.assert_exit(run)
        import json
        results = json.loads(run.stdout)
        with open(log) as f:
            text = f.read()
        ends = [r["start"] for r in results[1:]] + [len(text)]
        for (url, piece), result, end in zip(cases, results, ends):
            with self.subTest(url=url):
                # verbatim the level-1 messages the library wrote for this request, in order
                written = [line.split(": ", 1)[1] for line in text[result["start"]:end].splitlines()]
                self.assertTrue(written)
                self.assertEqual(result["causes"], written)
                self.assertEqual(result["code"], -1)
                self.assertEqual(result["message"], f"download of {url} failed (code -1): " + "; ".join(written))
                self.assertIn(piece, result["message"])

    def test_without_the_query_the_message_gives_the_code(self):
        # A logging library that offers LogWrite only, found before ours.
        cc = os.environ.get("CC")
        if not cc:
            self.skipTest("needs CC")
        src, lib = self.out("sink.c"), self.out("liblogsink.so")
        with open(src, "w") as f:
            f.write("void LogWrite(const char* f, unsigned long long l, const char* fn, int lv, const char* fmt, ...)"
                    " { (void)f; (void)l; (void)fn; (void)lv; (void)fmt; }\n")
        subprocess.run([cc, "-shared", "-fPIC", "-o", lib, src], check=True)
        url = f"http://127.0.0.1:{closed_port()}/cam1"
        script = r"""
import sys, kavo
p = kavo.Pool(1)
print(p._core.lib.take_failures is None)
e = p.load_video(sys.argv[1], sys.argv[2], 1, 2).exception(timeout=60)
print(type(e).__name__, e.code, e.causes, e)
p.close()
"""
        run = run_python(script, url, self.out("a.mp4"), env=child_env(LD_LIBRARY_PATH=self.dir))
        self.assert_exit(run, 0, f"True\nKavoError -1 () download of {url} failed (code -1)\n")

    def test_stopped_pool(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        pool.stop()
        error = pool.load_video(self.sim.url("/cam1"), self.out("a.mp4"), BEGIN, BEGIN + 1000).exception(timeout=0)
        self.assertIsInstance(error, KavoStopped)
        self.assertIsInstance(error, KavoError)
        self.assertEqual(error.code, -1)
        self.assertIn("the pool is stopped", str(error))
        self.assertEqual(error.causes, ("fail: started:false",))

    def test_stale_lines_of_the_calling_thread_are_no_cause(self):
        # The library's own argument check logs on this thread without calling
        # back; a later refusal on this thread must not carry that line.
        pool = Pool(1)
        self.addCleanup(pool.close)
        lib = pool._core.lib
        self.assertEqual(lib.KavoPoolLoadVideoAsync(None, b"x", b"y", None, pool._core.thunk, None), -1)
        pool.stop()
        error = pool.load_video(self.sim.url("/cam1"), self.out("a.mp4"), BEGIN, BEGIN + 1000).exception(timeout=0)
        self.assertEqual(error.causes, ("fail: started:false",))


@needs_all
class CheckedBeforeSendingTest(SimTestCase):
    def test_url_path_and_directory(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        url = self.sim.url("/cam1")
        missing = self.out("missing")
        cases = [
            # url, path, exception, words of its message
            # user information and a query pass (their tests are beside the credentials')
            ("http://user:secret@127.0.0.1:1/cam1#here", "a.mp4", ValueError,
             "'http://user:***@127.0.0.1:1/cam1#***' holds a fragment"),
            ("cam1", "a.mp4", ValueError, "has no host"),
            (url, os.path.join(missing, "a.mp4"), FileNotFoundError, missing),
            (url, self.dir, IsADirectoryError, self.dir),
        ]
        for url_arg, path, error, words in cases:
            with self.subTest(url=url_arg, path=path):
                with self.assertRaises(error) as raised:
                    pool.load_video(url_arg, self.out(path) if not os.path.isabs(path) else path, BEGIN, BEGIN + 1)
                self.assertIn(words, str(raised.exception))
                self.assertNotIn("secret", str(raised.exception))
        self.assertEqual(self.sim.stats()["requests"], [])
        self.assertEqual(os.listdir(self.dir), [])

    def test_special_files(self):
        # Opening a named pipe nobody reads would hold up the pool's worker
        # and every download behind it; a socket is no file either. Neither is
        # sent. A character device such as /dev/null takes a download.
        pool = Pool(1)
        self.addCleanup(pool.close)
        url = self.sim.url("/cam1")
        with tempfile.TemporaryDirectory() as top, socket.socket(socket.AF_UNIX) as listener:
            fifo = os.path.join(top, "out.mp4")
            os.mkfifo(fifo)
            bound = os.path.join(top, "sock.mp4")
            listener.bind(bound)
            for path, words in [(fifo, "is a named pipe"), (bound, "is a socket")]:
                with self.subTest(path=path):
                    with self.assertRaises(OSError) as raised:
                        pool.load_video(url, path, BEGIN, BEGIN + 1000)
                    self.assertEqual((raised.exception.errno, raised.exception.filename), (errno.EINVAL, path))
                    self.assertIn(words, str(raised.exception))
        self.assertEqual(self.sim.stats()["requests"], [])
        info = pool.load_video(url, "/dev/null", BEGIN, BEGIN + 1000).result(timeout=WAIT)
        self.assertEqual(info.path, "/dev/null")

    def test_read_only_directory(self):
        # Root writes anywhere: the program drops to an ordinary user first,
        # once everything it needs is loaded.
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)
            read_only = os.path.join(top, "ro")
            os.mkdir(read_only, 0o555)
            os.chmod(read_only, 0o555)
            script = r"""
import os, sys, kavo
p = kavo.Pool(1)
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
try:
    p.load_video(sys.argv[1], os.path.join(sys.argv[2], "a.mp4"), 1, 2)
except PermissionError as e:
    print("PermissionError", e.errno, e.filename)
p.close()
"""
            run = run_python(script, self.sim.url("/cam1"), read_only)
            self.assert_exit(run, 0, f"PermissionError {errno.EACCES} {read_only}\n")
        self.assertEqual(self.sim.stats()["requests"], [])

    def test_path_of_the_url_is_percent_encoded(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        info = pool.load_video(self.sim.url("/my cam/café"), self.out("a.mp4"), BEGIN, BEGIN + 1000).result(WAIT)
        self.assertEqual(info.path, self.out("a.mp4"))
        target = self.sim.stats()["requests"][0]["target"]
        self.assertTrue(target.startswith("/my%20cam/caf%C3%A9/export?"), target)


QUIET_PROGRAM = r"""
import sys, kavo
with kavo.Pool(2) as p:
    info = p.load_video(sys.argv[1], sys.argv[2], 1, 2).result(timeout=60)
    p.stop()
    p.start()
print("done", info.size > 0)
"""


@needs_all
class QuietTest(SimTestCase):
    def test_successful_download_writes_nothing_on_stderr(self):
        run = run_python(QUIET_PROGRAM, self.sim.url("/cam1"), self.out("a.mp4"),
                         env=child_env(TARN_LOG_LEVEL=None, TARN_LOG_FILE=None))
        self.assertEqual((run.returncode, run.stdout, program_stderr(run.stderr)), (0, "done True\n", ""))

    def test_failure_still_logs(self):
        url = f"http://127.0.0.1:{closed_port()}/cam1"
        script = "import sys, kavo\nwith kavo.Pool(1) as p:\n    p.load_video(sys.argv[1], sys.argv[2], 1, 2)\n"
        run = run_python(script, url, self.out("a.mp4"), env=child_env(TARN_LOG_LEVEL=None, TARN_LOG_FILE=None))
        self.assert_exit(run)
        self.assertRegex(run.stderr, r" L1 .*: fail: tcp_stream::async_connect \(Connection refused\)\n")


if __name__ == "__main__":
    unittest.main()
