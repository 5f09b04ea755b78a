"""Credentials and query parameters: passed through to the library, which sends
them; kept out of every message the binding makes; the command line's --user,
with the password from the terminal or from KAVO_PASSWORD, never from argv."""

import os
import re
import subprocess
import sys
import unittest

from kavo import Pool
from kavo.pool import masked_url

from .support import BEGIN, WAIT, SimTestCase, child_env, closed_port, needs_all, program_stderr


def kavo_cmd(*args):
    return [sys.executable, "-m", "kavo", *map(str, args)]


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

    def fetch(self, *args, **kwargs):
        return subprocess.run(kavo_cmd("fetch", *args), capture_output=True, text=True, timeout=WAIT,
                              start_new_session=True, **kwargs)   # no terminal to ask on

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
