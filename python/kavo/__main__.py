"""Command line of the binding.

    python3 -m kavo fetch URL --begin B --end E -o FILE [--begin B --end E -o FILE ...] [--user USER]
    python3 -m kavo --version

Downloads every interval of the stream at URL in parallel (at most --sessions
at a time) and prints one line per finished request on stdout, in the order
they finish:

    done FILE [MIN_TS, MAX_TS] LENGTH bytes WIDTHxHEIGHT
    fail FILE code CODE[: CAUSE]

When stderr is a terminal, a status line there shows the bytes written so far
and the rate of every download under way, read from the files as they grow;
otherwise nothing but errors goes to stderr.

--user USER sends credentials: the password is read from $KAVO_PASSWORD, or
else asked for on the terminal, never taken from the command line, where
every user of the machine could read it. Nothing the program prints shows a
password or the values of the URL's query.

Exit status: 0 when every request is done, 1 otherwise, 2 for a usage error,
130 after Ctrl-C (one line on stderr names the files left incomplete).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import getpass
import math
import os
import shutil
import signal
import sys
import threading
import time
import urllib.parse
from typing import Dict, List, Optional, Sequence, Tuple

from . import __version__
from .pool import KavoAbandoned, KavoError, Pool, VideoInfo, _path_arg, _url_arg

# Seconds between two refreshes of the status line.
PROGRESS_INTERVAL_S = 0.25

# Where --user takes the password from; when it is not set, a prompt on the
# terminal asks for it.
PASSWORD_ENV = "KAVO_PASSWORD"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m kavo", description="Download recorded VMS video.")
    parser.add_argument("--version", action="version", version=f"kavo {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    fetch = sub.add_parser("fetch", help="download intervals of one stream into MP4 files")
    fetch.add_argument("url", help="stream URL, e.g. http://127.0.0.1:8080/cam1")
    fetch.add_argument("--begin", action="append", type=int, required=True, help="first timestamp of an interval")
    fetch.add_argument("--end", action="append", type=int, required=True, help="last timestamp of an interval")
    fetch.add_argument("-o", "--output", action="append", required=True, help="file of an interval")
    fetch.add_argument("--user", help=f"user name sent to the VMS; the password is read from ${PASSWORD_ENV}, "
                                       "else asked for on the terminal")
    fetch.add_argument("--sessions", type=int, default=4, help="downloads at a time (1..255, default 4)")
    fetch.add_argument("--library", help="path of libkavo-vnx.so")
    fetch.add_argument("--wait", type=_seconds, default=300.0,
                       help="seconds to wait for all requests before stopping the pool (default 300; inf: no limit)")
    return parser


def _seconds(text: str) -> float:
    """--wait: a number of seconds; inf (or more than a wait can take) is
    no limit. NaN would make the wait return at once, over and over."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} GiB"  # not reached


class _Progress:
    """The status line on a terminal: for each download under way, the bytes
    its file holds and the rate it grows at. Result lines go through print(),
    which clears the status line first, so the two never mix on a screen."""

    def __init__(self, paths: Sequence[str], stream=sys.stderr) -> None:
        self.stream = stream
        self.lock = threading.Lock()
        self.pending = list(paths)
        self.seen: Dict[str, Tuple[float, int, float]] = {}   # path -> (time, size, rate)
        self.shown = False
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, name="kavo-progress", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def finished(self, path: str) -> None:
        with self.lock:
            if path in self.pending:
                self.pending.remove(path)

    def _sample(self) -> List[str]:
        now = time.monotonic()
        parts = []
        for path in self.pending:
            try:
                size = os.path.getsize(path)
            except OSError:
                continue  # not created yet: the server has not answered
            last = self.seen.get(path)
            rate = 0.0
            if last is not None and now > last[0]:
                # Smoothed, so that one quiet interval does not read as a halt.
                rate = 0.5 * last[2] + 0.5 * (size - last[1]) / (now - last[0])
            self.seen[path] = (now, size, rate)
            parts.append(f"{os.path.basename(path)} {_size(size)} {_size(rate)}/s")
        return parts

    def _run(self) -> None:
        while not self.stopped.wait(PROGRESS_INTERVAL_S):
            with self.lock:
                parts = self._sample()
                if not parts:
                    continue
                width = shutil.get_terminal_size((80, 24)).columns - 1
                line = "  ".join(parts)
                if len(line) > width:
                    line = line[:max(width - 3, 0)] + "..."
                self.stream.write("\r" + line + "\x1b[K")
                self.stream.flush()
                self.shown = True

    def _clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False

    def print(self, text: str) -> None:
        with self.lock:
            self._clear()
            print(text, flush=True)

    def stop(self) -> None:
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join()
        with self.lock:
            self._clear()


def _line(path: str, future: concurrent.futures.Future) -> Tuple[str, bool]:
    try:
        info: VideoInfo = future.result(timeout=0)
    except KavoAbandoned:
        return f"fail {path} abandoned", False
    except KavoError as e:
        cause = "; ".join(e.causes)
        return f"fail {path} code {e.code}" + (f": {cause}" if cause else ""), False
    return f"done {path} [{info.min_ts}, {info.max_ts}] {info.size} bytes {info.width}x{info.height}", True


class _UsageError(Exception):
    pass


def _check_user(url: str, user: str) -> None:
    if not user:
        raise _UsageError("--user is empty")
    if ":" in user:
        # Never echoed: what follows the colon would be a password.
        raise _UsageError(f"--user takes the user name alone: the password is read from ${PASSWORD_ENV} "
                          "or asked for on the terminal, never taken from the command line")
    if "@" in urllib.parse.urlsplit(url).netloc:
        raise _UsageError("the URL carries user information already: give it there or with --user, not both")


def _password(user: str, authority: str) -> str:
    """From the environment, else from the terminal. getpass reads the
    terminal with echo off; without one it would read stdin with echo on,
    so that case is refused instead."""
    if PASSWORD_ENV in os.environ:
        return os.environ[PASSWORD_ENV]
    try:
        os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
    except OSError:
        raise _UsageError(f"--user {user}: no terminal to ask for the password on; set ${PASSWORD_ENV}") from None
    try:
        return getpass.getpass(f"Password for {user}@{authority}: ")
    except EOFError:
        raise _UsageError(f"--user {user}: no password given") from None


def _with_credentials(url: str, user: str, password: str) -> str:
    """The URL with user information, both parts percent-encoded whole: any
    character a password holds reaches the server as it was typed."""
    # The URL has a host (checked), so its first "//" opens the authority.
    start = url.index("//") + 2
    credentials = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
    return url[:start] + credentials + "@" + url[start:]


def fetch(args: argparse.Namespace) -> int:
    if not len(args.begin) == len(args.end) == len(args.output):
        print("kavo: each interval needs one --begin, one --end and one -o", file=sys.stderr)
        return 2
    jobs = list(zip(args.begin, args.end, args.output))
    # Everything that can be told before anything is sent, for every interval,
    # and before a password is asked for.
    try:
        _url_arg(args.url)
        if args.user is not None:
            _check_user(args.url, args.user)
        outputs: Dict[str, str] = {}   # the file's real path -> the -o that named it
        for begin, end, out in jobs:
            if begin > end:
                raise ValueError(f"{out}: begin {begin} is after end {end}")
            _path_arg(out)
            # Two downloads into one file would mix their bytes, and the file
            # could tell only one outcome.
            real = os.path.realpath(out)
            if real in outputs:
                earlier = outputs[real]
                raise _UsageError(f"{out}: the file of an earlier interval too" +
                                  (f" (-o {earlier})" if earlier != out else "") +
                                  "; each interval needs a file of its own")
            outputs[real] = out
        url = args.url
        if args.user is not None:
            url = _with_credentials(url, args.user,
                                    _password(args.user, urllib.parse.urlsplit(args.url).netloc))
            _url_arg(url)
    except (ValueError, TypeError, OSError, _UsageError) as e:
        print(f"kavo: {e}", file=sys.stderr)
        return 2

    progress = _Progress([out for _, _, out in jobs]) if sys.stderr.isatty() else None
    emit = progress.print if progress else (lambda text: print(text, flush=True))
    results: Dict[str, bool] = {}

    def report(future: concurrent.futures.Future, path: str) -> None:
        text, ok = _line(path, future)
        results[path] = ok
        if progress:
            progress.finished(path)
        emit(text)

    pool = Pool(max_sessions=args.sessions, library=args.library)
    interrupted = False
    try:
        futures = {pool.load_video(url, out, begin, end): out for begin, end, out in jobs}
        if progress:
            progress.start()
        try:
            # Beyond what a wait of the threading module can take, there is no limit.
            limit = None if args.wait > threading.TIMEOUT_MAX else args.wait
            for future in concurrent.futures.as_completed(futures, timeout=limit):
                report(future, futures[future])
        except concurrent.futures.TimeoutError:
            if progress:
                progress.stop()
            print(f"kavo: not finished after {args.wait:g} s, stopping", file=sys.stderr)
            pool.close(cancel_pending=True)  # queued requests fail with -4, running ones are abandoned
            for future, path in futures.items():
                if path not in results:
                    report(future, path)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if progress:
            progress.stop()
        pool.close(cancel_pending=interrupted)
    if interrupted:
        partial = [out for _, _, out in jobs if not results.get(out) and os.path.exists(out)]
        print("kavo: interrupted; " + (f"partial files left: {', '.join(partial)}" if partial
                                       else "no partial files left"), file=sys.stderr)
        return 130
    return 0 if all(results.get(out) for _, _, out in jobs) else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.command == "fetch":
            return fetch(args)
    except KeyboardInterrupt:  # before any download was asked for
        print("kavo: interrupted", file=sys.stderr)
        return 130
    except (ValueError, TypeError, OSError) as e:
        print(f"kavo: {e}", file=sys.stderr)
        return 2
    return 2


if __name__ == "__main__":
    sys.exit(main())
