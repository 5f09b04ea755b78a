"""Credentials and query parameters: passed through to the library, which sends
them; kept out of every message the binding makes; the command line's --user,
with the password from the terminal or from KAVO_PASSWORD, never from argv."""

import base64
import os
import re
import select
import subprocess
import sys
import unittest
from urllib.parse import quote

from kavo import KavoCancelled, Pool
from kavo.pool import masked_url

from .simulator import Simulator
from .support import (BEGIN, WAIT, SimTestCase, child_env, closed_port, kavo_cmd, needs_all, program_stderr,
                      read_terminal)

MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vms-sim", "testing",
                          "make-test-certs.sh")

# Starts a new session whose controlling terminal is stdin (a pseudo-terminal
# of the test), then runs the command line: getpass reads /dev/tty.
ON_A_TERMINAL = r"""
import fcntl, os, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
os.execv(sys.executable, [sys.executable, "-m", "kavo", *sys.argv[1:]])
"""


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")


def authorizations(head):
    """The values of every Authorization field of a raw request head."""
    return re.findall(r"^authorization:[ \t]*(.*?)[ \t]*$", head.replace("\r\n", "\n"), re.I | re.M)


class MaskTest(unittest.TestCase):
    def test_password_query_values_and_fragment_are_masked(self):
        cases = [
            # URL, as a message shows it
            ("https://alice:s3cret@vms/cam?token=t0ken", "https://alice:***@vms/cam?token=***"),
            ("http://alice@vms:8080/cam", "http://alice@vms:8080/cam"),       # a user name is no secret
            ("http://vms/cam", "http://vms/cam"),
            ("http://alice:@vms/cam", "http://alice:***@vms/cam"),           # not even that it is empty
            ("http://a%40b:p%3As@vms/cam", "http://a%40b:***@vms/cam"),      # the user's escapes kept
            ("http://alice:p@ss@vms/cam", "http://alice:***@vms/cam"),       # an unescaped @ in the password
            ("http://vms/cam?a=1&b=&c&&d=x=y", "http://vms/cam?a=***&b=***&***&&d=***"),  # a bare c may be a token
            ("http://vms/cam?", "http://vms/cam?"),
            ("http://alice:s3cret@[::1]:80/cam?t=1", "http://alice:***@[::1]:80/cam?t=***"),
            ("http://vms/cam#t0ken", "http://vms/cam#***"),
            ("http://vms/cam?t=1#", "http://vms/cam?t=***#"),
            ("http://vms/a@b/cam?x=@", "http://vms/a@b/cam?x=***"),        # an @ in the path is no user information
            ("HTTPS://alice:s3cret@VMS/cam?TOKEN=x", "HTTPS://alice:***@VMS/cam?TOKEN=***"),
            # text that is no valid URL, as in the message refusing it
            ("alice:s3cret@vms/cam", "alice:***@vms/cam"),
            ("http://alice:s3cret@[bad/cam?t=1", "http://alice:***@[bad/cam?t=***"),
            ("not a url", "not a url"),
        ]
        for url, shown in cases:
            with self.subTest(url=url):
                self.assertEqual(masked_url(url), shown)


@needs_all
class PassedThroughTest(SimTestCase):
    def test_user_information_and_query_reach_the_server(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        base = self.sim.url("/cam1")
        cases = [
            # user information, query, Authorization expected, what follows the library's own parameters
            ("alice:s3cret@", "?token=t0ken", basic("alice:s3cret"), "&token=t0ken"),
            # escapes as given: decoded for the credentials, kept in the target
            ("alice:p%40ss%20w%3A@", "?a=%2F%26&b=2", basic("alice:p@ss w:"), "&a=%2F%26&b=2"),
            # non-ASCII letters are encoded by the binding, sent as UTF-8
            ("j\u00f6rg:p\u00e4ss@", "?t=x y", basic("j\u00f6rg:p\u00e4ss"), "&t=x%20y"),
            ("", "", None, ""),   # nothing added
        ]
        for i, (userinfo, query, field, tail) in enumerate(cases):
            with self.subTest(userinfo=userinfo, query=query):
                url = base.replace("://", "://" + userinfo) + query
                info = pool.load_video(url, self.out(f"{i}.mp4"), BEGIN, BEGIN + 1000).result(WAIT)
                self.assertGreater(info.size, 0)
                request = self.sim.stats()["requests"][i]
                self.assertEqual(request["target"],
                                 f"/cam1/export?format=isom&begin={BEGIN}&end={BEGIN + 1000}&summary=basic{tail}")
                self.assertEqual(authorizations(request["head"]), [field] if field else [])

    def test_a_server_that_asks_who_you_are(self):
        sim = Simulator("--user", "alice:s3cret", "--token", "t0ken")
        self.addCleanup(sim.close)
        pool = Pool(1)
        self.addCleanup(pool.close)
        base = sim.url("/cam1")
        cases = [
            # user information, query, the status a failure names (None: done)
            ("alice:s3cret@", "?token=t0ken", None),
            ("alice:wr0ng@", "?token=t0ken", "401"),
            ("alice:s3cret@", "?token=wr0ng", "403"),
            ("", "?token=t0ken", "401"),
        ]
        for i, (userinfo, query, status) in enumerate(cases):
            with self.subTest(userinfo=userinfo, query=query):
                url = base.replace("://", "://" + userinfo) + query
                future = pool.load_video(url, self.out(f"{i}.mp4"), BEGIN, BEGIN + 1000)
                if status is None:
                    self.assertGreater(future.result(WAIT).size, 0)
                    continue
                error = future.exception(WAIT)
                self.assertEqual(error.code, -1)
                self.assertTrue(str(error).startswith(f"download of {masked_url(url)} failed (code -1): "), error)
                self.assertIn(status, str(error))
                self.assertNotRegex(str(error), "s3cret|t0ken|wr0ng")
                path = self.out(f"{i}.mp4")
                self.assertFalse(os.path.exists(path) and os.path.getsize(path), "the refusal's text written")

    def test_a_parameter_of_the_library_is_refused_with_its_name(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        base = self.sim.url("/cam1")
        for name in ("format", "begin", "end", "summary"):
            with self.subTest(name=name):
                url = f"{base}?token=t0ken&{name}=1"
                future = pool.load_video(url, self.out("a.mp4"), BEGIN, BEGIN + 1000)
                self.assertTrue(future.done())   # before load_video returned
                error = future.exception()
                self.assertEqual(error.code, -1)
                self.assertNotIsInstance(error, KavoCancelled)
                self.assertTrue(any(re.search(rf"\b{name}\b", cause) for cause in error.causes), error.causes)
                self.assertTrue(str(error).startswith(f"download of {base}?token=***&{name}=*** failed (code -1): "
                                                      "fail: "), str(error))
                self.assertNotIn("t0ken", str(error))
        self.assertEqual(self.sim.stats()["requests"], [])
        self.assertFalse(os.path.exists(self.out("a.mp4")))

    def test_messages_show_no_password_and_no_query_value(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        port = closed_port()
        url = f"http://alice:s3cret@127.0.0.1:{port}/cam1?token=t0ken"
        error = pool.load_video(url, self.out("a.mp4"), BEGIN, BEGIN + 1000).exception(timeout=WAIT)
        self.assertEqual(str(error), f"download of http://alice:***@127.0.0.1:{port}/cam1?token=*** failed (code -1): "
                                     + "; ".join(error.causes))
        self.assertIn("Connection refused", str(error))
        self.assertNotRegex(str(error), "s3cret|t0ken")

    def test_a_fragment_is_refused_masked(self):
        pool = Pool(1)
        self.addCleanup(pool.close)
        url = self.sim.url("/cam1").replace("://", "://alice:s3cret@") + "?token=t0ken#t0ken2"
        with self.assertRaises(ValueError) as raised:
            pool.load_video(url, self.out("a.mp4"), BEGIN, BEGIN + 1000)
        self.assertIn(f"'{masked_url(url)}' holds a fragment", str(raised.exception))
        self.assertNotRegex(str(raised.exception), "s3cret|t0ken")
        self.assertEqual(self.sim.stats()["requests"], [])


@needs_all
class CommandLineUserTest(SimTestCase):
    PASSWORD = "p@ss w:rd/\u00e9%"   # every character that needs encoding in a URL
    SIM_OPTIONS = ("--user", "alice:" + PASSWORD)   # anything else is answered 401

    def fetch(self, *args, **kwargs):
        return subprocess.run(kavo_cmd("fetch", *args), capture_output=True, text=True, timeout=WAIT,
                              start_new_session=True, **kwargs)   # no terminal to ask on

    def test_password_typed_at_the_prompt(self):
        out = self.out("a.mp4")
        leader, follower = os.openpty()
        proc = subprocess.Popen([sys.executable, "-c", ON_A_TERMINAL, "fetch", "--user", "alice", self.sim.url("/cam1"),
                                 "--begin", str(BEGIN), "--end", str(BEGIN + 1000), "-o", out],
                                stdin=follower, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, env=child_env(KAVO_PASSWORD=None, LC_ALL="C.UTF-8"))
        self.addCleanup(proc.kill)
        os.close(follower)
        prompt = f"Password for alice@127.0.0.1:{self.sim.port}: ".encode()
        seen = b""
        while not seen.endswith(prompt):
            ready, _, _ = select.select([leader], [], [], WAIT)
            self.assertTrue(ready, f"no prompt on the terminal: {seen!r}")
            try:
                seen += os.read(leader, 4096)
            except OSError:   # EIO: the program has closed the terminal without asking
                self.fail(f"no prompt: {seen!r} {proc.communicate(timeout=WAIT)}")
        self.assertEqual(self.sim.stats()["requests"], [])   # nothing sent before the password
        os.write(leader, self.PASSWORD.encode() + b"\n")
        stdout, stderr = proc.communicate(timeout=WAIT)
        seen += read_terminal(leader, 0)[0]
        os.close(leader)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertRegex(stdout, rf"^done {re.escape(out)} \[")
        self.assertEqual(authorizations(self.sim.stats()["requests"][0]["head"]), [basic("alice:" + self.PASSWORD)])
        # not on stdout or stderr, and not echoed on the terminal
        for where, text in [("stdout", stdout), ("stderr", stderr), ("terminal", seen.decode("utf-8", "replace"))]:
            with self.subTest(where=where):
                self.assertNotIn("p@ss", text)

    def test_password_from_the_environment_over_https(self):
        # The authenticated https download of the README.
        certs = self.out("certs")
        made = subprocess.run(["sh", MAKE_CERTS, certs], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest(f"no test certificates: {made.stderr.strip()}")
        sim = Simulator(*self.SIM_OPTIONS, tls=(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key"),
                                                os.path.join(certs, "ca.pem")))
        self.addCleanup(sim.close)
        out, log = self.out("clip.mp4"), self.out("library.log")
        run = self.fetch("--user", "alice", sim.url("/archive/cam1", host="localhost") + "?site=north",
                         "--begin", BEGIN, "--end", BEGIN + 1000, "-o", out,
                         env=child_env(KAVO_PASSWORD=self.PASSWORD, SSL_CERT_FILE=os.path.join(certs, "ca.pem"),
                                       TARN_LOG_LEVEL="5", TARN_LOG_FILE=log))
        self.assertEqual((run.returncode, program_stderr(run.stderr)), (0, ""))
        self.assertRegex(run.stdout, rf"^done {re.escape(out)} \[[^\n]*\] \d+ bytes 640x360\n$")
        request = sim.stats()["requests"][0]
        self.assertEqual(authorizations(request["head"]), [basic("alice:" + self.PASSWORD)])
        self.assertTrue(request["target"].endswith("&summary=basic&site=north"), request["target"])
        # Everything the library logged, down to level 5, names the stream
        # without the password in any of its forms, or the query's value.
        with open(log, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        self.assertIn("alice:***@localhost", logged)
        for secret in ("p@ss", quote(self.PASSWORD, safe=""), basic("alice:" + self.PASSWORD)[6:], "north"):
            self.assertNotIn(secret, logged)

    def test_usage_errors(self):
        url = self.sim.url("/cam1")
        with_user = url.replace("://", "://bob:s3cret@")
        cases = [
            # arguments, environment, words of the one line on stderr
            (["--user", "alice", with_user], {"KAVO_PASSWORD": "pw"}, "carries user information already"),
            (["--user", "alice:s3cret", url], {}, "--user takes the user name alone"),
            (["--user", "", url], {}, "--user is empty"),
            # without a terminal getpass would read stdin with echo on
            (["--user", "alice", url], {"KAVO_PASSWORD": None}, "no terminal to ask for the password on; "
                                                                 "set $KAVO_PASSWORD"),
            ([with_user + "?token=t0ken#frag"], {}, "'" + masked_url(with_user) + "?token=***#***' holds a fragment"),
        ]
        for args, env, words in cases:
            with self.subTest(args=args):
                run = self.fetch(*args, "--begin", BEGIN, "--end", BEGIN + 1000, "-o", self.out("a.mp4"),
                                 env=child_env(**env), stdin=subprocess.DEVNULL)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertEqual(program_stderr(run.stderr).count("\n"), 1, run.stderr)
                self.assertIn(words, run.stderr)
                self.assertNotRegex(run.stderr, "s3cret|t0ken")
        self.assertEqual(self.sim.stats()["requests"], [])
        self.assertFalse(os.path.exists(self.out("a.mp4")))


if __name__ == "__main__":
    unittest.main()
