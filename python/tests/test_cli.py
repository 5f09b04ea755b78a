"""The command line: Ctrl-C, progress on a terminal and quiet through pipes,
failure lines with their cause, --version, a missing library."""

import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import kavo

from .support import BEGIN, WAIT, SimTestCase, child_env, kavo_cmd, needs_all, program_stderr, read_terminal


@needs_all
class CommandLineTest(SimTestCase):
    def test_ctrl_c_names_the_partial_files_and_exits_130(self):
        stalled, queued = self.out("stalled.mp4"), self.out("queued.mp4")
        proc = subprocess.Popen(kavo_cmd("fetch", self.sim.url("/stall"), "--sessions", 1,
                                         "--begin", BEGIN, "--end", BEGIN + 5000, "-o", stalled,
                                         "--begin", BEGIN, "--end", BEGIN + 5000, "-o", queued),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                # the library's own lines (the queued request's cancellation) go to its log
                                env=child_env(TARN_LOG_FILE=self.out("library.log")))
        self.addCleanup(proc.kill)
        # The server stalls after the start of the video: once the file has
        # bytes, the download is under way and will not end by itself.
        for _ in range(1000):
            if os.path.exists(stalled) and os.path.getsize(stalled) > 0:
                break
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            threading.Event().wait(0.01)
        else:
            self.fail("the stalled download never started")
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=WAIT)
        self.assertEqual((proc.returncode, stdout, program_stderr(stderr)),
                         (130, "", f"kavo: interrupted; partial files left: {stalled}\n"))

    def test_progress_on_a_terminal(self):
        out = self.out("slow.mp4")
        # stdout is a pipe (the results), stderr a pseudo-terminal (the progress).
        leader, follower = pty.openpty()
        proc = subprocess.Popen(kavo_cmd("fetch", self.sim.url("/slow/1500"), "--begin", BEGIN,
                                         "--end", BEGIN + 10000, "-o", out),
                                stdout=subprocess.PIPE, stderr=follower, text=True, env=child_env())
        os.close(follower)
        seen, closed = read_terminal(leader, WAIT)
        self.assertTrue(closed, f"no output on the terminal after {seen!r}")
        os.close(leader)
        stdout = proc.communicate(timeout=WAIT)[0]
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(stdout, rf"^done {re.escape(out)} \[")
        text = seen.decode()
        updates = [u for u in re.split(r"[\r\n]", text) if u.strip()]
        sizes = [int(float(m.group(1)) * {"B": 1, "KiB": 1024, "MiB": 1 << 20}[m.group(2)])
                 for m in (re.match(r"slow\.mp4 ([\d.]+) (B|KiB|MiB) [\d.]+ (?:B|KiB|MiB)/s\x1b\[K$", u)
                           for u in updates) if m]
        self.assertGreaterEqual(len(sizes), 2, repr(text))
        self.assertEqual(sizes, sorted(sizes))        # the file grows
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text))  # and the status line is cleared at the end

    def test_quiet_through_pipes(self):
        out = self.out("a.mp4")
        run = subprocess.run(kavo_cmd("fetch", self.sim.url("/slow/600"), "--begin", BEGIN, "--end", BEGIN + 3000,
                                      "-o", out),
                             capture_output=True, text=True, timeout=WAIT, env=child_env(TARN_LOG_LEVEL=None))
        self.assertEqual((run.returncode, program_stderr(run.stderr)), (0, ""))
        self.assertRegex(run.stdout, rf"^done {re.escape(out)} \[[^\n]*\]\s\d+ bytes 640x360\n$")

    def test_usage_errors_are_found_before_anything_is_sent(self):
        url, a = self.sim.url("/cam1"), self.out("a.mp4")
        second = ["--begin", 3, "--end", 4, "-o"]
        cases = [
            (["http://127.0.0.1:1/cam1", "-o", self.out("nodir/a.mp4")], "the directory of the output file does not exist"),
            (["http://127.0.0.1:1/cam1?x=1#here", "-o", a], "holds a fragment"),
            # two intervals into one file, however it is named
            ([url, "-o", a, *second, a], f"{a}: the file of an earlier interval too; "),
            ([url, "-o", a, *second, os.path.join(self.dir, ".", "a.mp4")], f"too (-o {a}); "),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                run = subprocess.run(kavo_cmd("fetch", args[0], "--begin", 1, "--end", 2, *args[1:]),
                                     capture_output=True, text=True, timeout=WAIT, env=child_env())
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertIn(words, run.stderr)
                self.assertEqual(len(program_stderr(run.stderr).splitlines()), 1)
        self.assertEqual(self.sim.stats()["requests"], [])


    def test_wait_without_limit(self):
        # --wait, seconds to wait for every request: inf and what no clock
        # can wait for mean no limit; what is no number is a usage error.
        cases = [("inf", 0), ("1e300", 0), ("nan", 2), ("soon", 2)]
        for wait, code in cases:
            with self.subTest(wait=wait):
                out = self.out(f"{wait}.mp4")
                run = subprocess.run(kavo_cmd("fetch", self.sim.url("/cam1"), "--begin", BEGIN, "--end", BEGIN + 1000,
                                              "-o", out, "--wait", wait),
                                     capture_output=True, text=True, timeout=WAIT, env=child_env())
                self.assertEqual(run.returncode, code, run.stderr)
                if code == 0:
                    self.assertRegex(run.stdout, rf"^done {re.escape(out)} \[")
                else:
                    self.assertEqual(run.stdout, "")
                    self.assertIn(f"argument --wait: not a number of seconds: '{wait}'", run.stderr)
        self.assertEqual(len(self.sim.stats()["requests"]), 2)

class VersionAndLibraryTest(unittest.TestCase):
    def test_version(self):
        run = subprocess.run(kavo_cmd("--version"), capture_output=True, text=True, timeout=WAIT, env=child_env())
        self.assertEqual((run.returncode, run.stdout), (0, f"kavo {kavo.__version__}\n"))
        top = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
        with open(top) as f:
            self.assertIn(f"project(tarn VERSION {kavo.__version__} ", f.read())

    def test_missing_library_says_how_to_point_at_it(self):
        run = subprocess.run(kavo_cmd("fetch", "http://127.0.0.1:1/cam1", "--begin", 1, "--end", 2,
                                      "-o", "x.mp4"),
                             capture_output=True, text=True, timeout=WAIT, cwd=os.path.dirname(__file__),
                             env=child_env(KAVO_VNX_LIBRARY="/nonexistent/libkavo-vnx.so"))
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(len(program_stderr(run.stderr).splitlines()), 1, run.stderr)
        self.assertIn("cannot load libkavo-vnx (/nonexistent/libkavo-vnx.so", run.stderr)
        self.assertIn("KAVO_VNX_LIBRARY", run.stderr)

    @unittest.skipUnless(os.environ.get("KAVO_VNX_LIBRARY"), "needs KAVO_VNX_LIBRARY")
    def test_found_by_its_installed_name(self):
        # Without a path given, the loader's search finds the runtime name first.
        with tempfile.TemporaryDirectory() as lib_dir:
            os.symlink(os.environ["KAVO_VNX_LIBRARY"], os.path.join(lib_dir, "libkavo-vnx.so.0"))
            # As installed: the logging library it needs sits in the same
            # folder (the library carries no search path of its own).
            built = os.path.dirname(os.path.realpath(os.environ["KAVO_VNX_LIBRARY"]))
            os.symlink(os.path.join(built, "liblogsink.so"), os.path.join(lib_dir, "liblogsink.so"))
            script = "import kavo\np = kavo.Pool(1)\nprint(p._core.lib.path)\np.close()\n"
            run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT,
                                 env=child_env(KAVO_VNX_LIBRARY=None, LD_LIBRARY_PATH=lib_dir))
        self.assertEqual((run.returncode, run.stdout), (0, "libkavo-vnx.so.0\n"), run.stderr)

    @unittest.skipUnless(os.environ.get("KAVO_VNX_LIBRARY"), "needs KAVO_VNX_LIBRARY")
    def test_given_by_path_finds_the_logging_library_beside_it(self):
        # The library has no search path of its own: where the system has no
        # logging library, a copy with one beside it still loads, and one
        # without says which library is missing.
        built = os.path.dirname(os.path.realpath(os.environ["KAVO_VNX_LIBRARY"]))
        script = "import kavo\np = kavo.Pool(1)\nprint(p._core.lib.take_failures is not None)\np.close()\n"
        for beside, code, stdout, stderr in ((True, 0, "True\n", ""), (False, 1, "", "liblogsink.so")):
            with self.subTest(beside=beside), tempfile.TemporaryDirectory() as lib_dir:
                path = os.path.join(lib_dir, "libkavo-vnx.so.0")
                os.symlink(os.environ["KAVO_VNX_LIBRARY"], path)
                if beside:
                    os.symlink(os.path.join(built, "liblogsink.so"), os.path.join(lib_dir, "liblogsink.so"))
                run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT,
                                     env=child_env(KAVO_VNX_LIBRARY=path, LD_LIBRARY_PATH=None))
                self.assertEqual((run.returncode, run.stdout), (code, stdout), run.stderr)
                self.assertIn(stderr, run.stderr)

if __name__ == "__main__":
    unittest.main()
