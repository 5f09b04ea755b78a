"""What the binding's test modules share: the environment they need, a test
case with the simulated VMS and a scratch directory, and a runner for programs
that must survive in a process of their own."""

import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from .simulator import Simulator

BEGIN = 1765447200000  # 2025-12-11T10:00:00.000Z, in milliseconds
WAIT = 60              # seconds a download may take here, far above what it needs
HAVE_ALL = all(os.environ.get(v) for v in ("KAVO_VNX_LIBRARY", "VMS_SIM", "VMS_SIM_MEDIA"))
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

needs_all = unittest.skipUnless(HAVE_ALL, "needs KAVO_VNX_LIBRARY, VMS_SIM and VMS_SIM_MEDIA")


def closed_port():
    """A loopback port nobody listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(**changes):
    """This process's environment for a child, with the package importable;
    a value of None removes the variable."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_python(script, *args, env=None, timeout=WAIT, **kwargs):
    """Runs a program in a fresh interpreter: a crash there fails the test
    instead of ending the test run, and a hang ends at the timeout."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env or child_env(), **kwargs)


def kavo_cmd(*args):
    """The command line of the package's command-line program."""
    return [sys.executable, "-m", "kavo", *map(str, args)]


def read_terminal(leader, wait):
    """What the program on a pseudo-terminal writes to it, read from the
    leader side until the program closes the terminal (EIO, or end of file),
    and whether it did: False when nothing came for `wait` seconds (with 0,
    what was written by now)."""
    seen = b""
    while select.select([leader], [], [], wait)[0]:
        try:
            chunk = os.read(leader, 4096)
        except OSError:   # EIO: the program has closed the terminal
            return seen, True
        if not chunk:
            return seen, True
        seen += chunk
    return seen, False


# The notice the AddressSanitizer runtime prints in every process of a
# sanitized build whose coroutines switch stacks (scripts/sanitize.sh runs
# these tests so); it is the sanitizer's, not the program's.
_SANITIZER_NOTICE = re.compile(r"^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext .*\n", re.M)


def program_stderr(text):
    """What a program wrote on stderr, without the sanitizer's notice."""
    return _SANITIZER_NOTICE.sub("", text)


class SimTestCase(unittest.TestCase):
    """The simulated VMS (started with SIM_OPTIONS) and a scratch directory,
    per test."""

    SIM_OPTIONS = ()

    def setUp(self):
        self.sim = Simulator(*self.SIM_OPTIONS)
        self.addCleanup(self.sim.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def out(self, name):
        return os.path.join(self.dir, name)

    def wait_active(self, count):
        """Until the server has `count` exchanges under way (bounded)."""
        for _ in range(500):
            if self.sim.stats()["active"] >= count:
                return
            threading.Event().wait(0.01)
        self.fail(f"the server never saw {count} exchanges at once")

    def assert_exit(self, run, code=0, stdout=None):
        self.assertEqual(run.returncode, code, f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}")
        if stdout is not None:
            self.assertEqual(run.stdout, stdout, run.stderr)
