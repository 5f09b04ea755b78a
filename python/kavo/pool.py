"""A download pool of libkavo-vnx.so as a Python object.

    with Pool(max_sessions=4) as pool:
        future = pool.load_video("http://127.0.0.1:8080/cam1", "out.mp4", begin, end)
        info = future.result()      # VideoInfo, or raises KavoError

Threads. The library reports a finished download on its worker thread, inside
the download's coroutine, whose stack is small. The callback there only copies
the report and hands it to the pool's dispatcher threads, which resolve the
futures and so run their done-callbacks: a deep, slow or raising done-callback
never runs on that stack and never holds up another download. A dispatcher
thread busy in a slow done-callback gets company, so the next result is not
held up either; done-callbacks of different downloads may therefore run at the
same time.

A request refused at once (a stopped pool, a URL the library cannot parse) has
its future failed on the calling thread before load_video returns; requests
still queued when the pool is stopped fail with KavoCancelled on the thread
that stops it, in queue order, before stop() or close() returns.

A download that is running when the pool is stopped is abandoned by the library
without a report; its future stays pending (a later start() may still finish
it) until close(), which fails it with KavoAbandoned. Every future therefore
ends once the pool is closed. Futures are marked running from the start: a
download cannot be cancelled through its future.

Lifetime. start(), stop() and close() may be called from any threads; they are
serialised, so the library never sees two at once. A pool dropped without
close() finishes its queued and running requests first, as an executor does,
and is then destroyed on a dispatcher thread (never on the library's worker).
Pools still open when the interpreter exits are closed with their queued
requests cancelled and running ones abandoned. After os.fork() the child
forgets the pools it inherited: they refuse every call and are never destroyed
there; new pools work.

Errors. Arguments are checked before anything is sent (ValueError, TypeError,
FileNotFoundError, PermissionError and other OSErrors of the output path). A
failure the library finds carries, when the logging library offers
LogTakeFailures, the failure lines the library logged for that request:
KavoError.causes, and in the message.

Secrets. Wherever the binding writes a URL into a message, it is the text of
masked_url(): the password and the query values replaced by ***. The
library's own lines, passed on as causes, are masked by the library.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import ctypes
import dataclasses
import errno
import itertools
import operator
import os
import queue
import re
import signal
import stat
import threading
import urllib.parse
import weakref
from typing import Any, List, Optional, Sequence, Tuple, Union

from . import _native

UINT64_MAX = 2**64 - 1

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class KavoError(Exception):
    """A request failed. code is the library's callback code (-1 failed, -4
    cancelled); causes are the failure lines the library logged for it, when
    the logging library can tell them (else empty)."""

    def __init__(self, code: int, message: Optional[str] = None, causes: Sequence[str] = ()) -> None:
        self.code = code
        self.causes = tuple(causes)
        if message is None:
            message = f"download failed (code {code})"
            if self.causes:
                message += ": " + "; ".join(self.causes)
        super().__init__(message)


class KavoCancelled(KavoError):
    """The request was still queued when the pool was stopped (code -4)."""

    def __init__(self, code: int = _native.KAVO_CANCELED, message: Optional[str] = None) -> None:
        super().__init__(code, message or f"request cancelled at stop (code {code})")


class KavoAbandoned(KavoCancelled):
    """The download was running when the pool was stopped and the pool was
    closed before it finished; the library reports nothing for it, the file
    holds what had arrived."""

    def __init__(self) -> None:
        super().__init__(_native.KAVO_CANCELED, "download abandoned: running when the pool was stopped")


class KavoStopped(KavoError):
    """The pool was stopped when the request was made (code -1): start() it
    again, or use another pool."""

    def __init__(self, causes: Sequence[str] = ()) -> None:
        super().__init__(_native.KAVO_FAIL, "the pool is stopped: start() it again before loading video", causes)


@dataclasses.dataclass(frozen=True)
class VideoInfo:
    """One finished download, as the library reports it."""

    path: str      # the file that was written
    min_ts: str    # first timestamp of the video, as the VMS wrote it
    max_ts: str    # last timestamp of the video
    size: int      # the video's length as the VMS gives it
    width: int
    height: int


# ---------------------------------------------------------------------------
# Arguments, checked before anything reaches the library.

def _text_arg(value: Any, what: str, allow_empty: bool, is_path: bool = False) -> bytes:
    """A C string argument: bytes without NUL. A str is encoded as UTF-8, or
    for a path as the file system encodes it, as a path-like is: a file name
    with bytes that are not UTF-8 (os.listdir() and sys.argv give them as
    str) then names the file Python itself would open."""
    if isinstance(value, str):
        data = os.fsencode(value) if is_path else value.encode("utf-8")
    elif isinstance(value, bytes):
        data = value
    elif isinstance(value, os.PathLike):
        data = os.fsencode(value)
    else:
        raise TypeError(f"{what} must be str, bytes or a path, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} holds a NUL character")
    if not data and not allow_empty:
        raise ValueError(f"{what} is empty")
    return data


def _timestamp_arg(value: Any, what: str) -> int:
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not 0 <= value <= UINT64_MAX:
        raise ValueError(f"{what} {value} is outside 0..2**64-1")
    return value


# What may stay as it is in the path of a URL; anything else (spaces,
# non-ASCII letters) is percent-encoded, as requests does. '%' stays, so a
# path that is already encoded is not encoded twice.
_PATH_SAFE = "/%!$&'()*+,;=:@~"
# The same for the query (RFC 3986 also allows '?' there) and the user
# information (no '/', '@' or '?'): escapes are kept as given, only what
# cannot go into a request as it is gets encoded.
_QUERY_SAFE = _PATH_SAFE + "?"
_USERINFO_SAFE = "%!$&'()*+,;=:~"

# What a message shows instead of a secret.
MASK = "***"

# "scheme://" or "//": where the authority of a URL starts.
_AUTHORITY_START = re.compile(r"^[ \t]*(?:[A-Za-z][A-Za-z0-9+.-]*:)?//")


def masked_url(url: str) -> str:
    """The URL as a message may show it: the password of its user information,
    every value of its query (a parameter without '=' whole, as it may be a
    token) and its fragment are replaced by ***; the user name and everything
    else stay as given. Any text is masked, a URL that does not parse too, so
    that the message saying why it is refused gives nothing away either."""
    rest, hash_mark, fragment = url.partition("#")
    rest, question_mark, query = rest.partition("?")
    found = _AUTHORITY_START.match(rest)
    start = found.end() if found else 0    # without "//", what comes before the first "/"
    slash = rest.find("/", start)
    stop = len(rest) if slash < 0 else slash
    userinfo, at, host = rest[start:stop].rpartition("@")
    if at:
        user, colon, _ = userinfo.partition(":")
        rest = rest[:start] + user + (":" + MASK if colon else "") + "@" + host + rest[stop:]
    if question_mark:
        items = []
        for item in query.split("&"):
            name, equals, _ = item.partition("=")
            items.append(name + "=" + MASK if equals else (MASK if item else ""))
        rest += "?" + "&".join(items)
    if hash_mark:
        rest += "#" + (MASK if fragment else "")
    return rest


def _url_arg(value: Any) -> Tuple[bytes, str]:
    """The URL as the library gets it, and as messages show it (masked). The
    library takes the scheme, the user information (sent as credentials), the
    host, the port, the path and the query (appended to its own parameters);
    a fragment, which no request carries, is refused here rather than dropped
    without a word."""
    data = _text_arg(value, "url", allow_empty=False)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("url is not UTF-8 text") from None
    shown = masked_url(text)
    try:
        parts = urllib.parse.urlsplit(text)   # the port is the library's to judge
    except ValueError as e:
        raise ValueError(f"url {shown!r} cannot be parsed: {e}") from None
    if not parts.hostname:
        raise ValueError(f"url {shown!r} has no host (expected http://HOST:PORT/stream)")
    if "#" in text:
        raise ValueError(f"url {shown!r} holds a fragment, which no request carries to the server")
    userinfo, at, host = parts.netloc.rpartition("@")
    netloc = urllib.parse.quote(userinfo, safe=_USERINFO_SAFE) + at + host
    path = urllib.parse.quote(parts.path, safe=_PATH_SAFE)
    query = urllib.parse.quote(parts.query, safe=_QUERY_SAFE)
    if (netloc, path, query) != (parts.netloc, parts.path, parts.query):
        text = urllib.parse.urlunsplit(parts._replace(netloc=netloc, path=path, query=query))
        shown = masked_url(text)
    if not text.isascii():
        raise ValueError(f"url {shown!r} holds non-ASCII letters outside its path, query and user information "
                         f"(a host name goes in its ASCII form)")
    return text.encode("ascii"), shown


# Kinds of existing output path that the library refuses besides a directory.
_SPECIAL_FILES = ((stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"), (stat.S_ISBLK, "a block device"))


def _path_arg(value: Any) -> bytes:
    """The output file: its directory must exist and take new files (or the
    file itself be writable), or the library would fail only once the server
    answers. An existing file must be a regular file or a character device
    (/dev/null): the library refuses anything else (a named pipe could hold
    up its worker), but only once the server answers."""
    data = _text_arg(value, "path", allow_empty=False, is_path=True)
    shown = os.fsdecode(data)
    if os.path.isdir(data):
        raise IsADirectoryError(errno.EISDIR, "the output path is a directory", shown)
    try:
        mode = os.stat(data).st_mode
    except (OSError, ValueError):   # absent, or unreachable: judged below
        mode = 0
    for test, kind in _SPECIAL_FILES:
        if test(mode):
            raise OSError(errno.EINVAL, f"the output path is {kind}, not a regular file", shown)
    directory = os.path.dirname(data) or b"."
    if not os.path.exists(directory):
        raise FileNotFoundError(errno.ENOENT, "the directory of the output file does not exist",
                                os.fsdecode(directory))
    if not os.path.isdir(directory):
        raise NotADirectoryError(errno.ENOTDIR, "the directory of the output file is not a directory",
                                 os.fsdecode(directory))
    if os.path.exists(data):
        if not os.access(data, os.W_OK):
            raise PermissionError(errno.EACCES, "the output file cannot be written", shown)
    elif not os.access(directory, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, "no permission to create the output file in its directory",
                              os.fsdecode(directory))
    return data


# ---------------------------------------------------------------------------
# The native pool and what must outlive the Python object.

_STOP = object()      # a dispatcher thread ends (and passes it on to the next)
_RELEASE = object()   # the Pool object is gone

# The most dispatcher threads of one pool; beyond them results wait for one.
_DISPATCHERS_MAX = 32
# An extra dispatcher thread idle this long ends (one always stays).
_DISPATCHER_IDLE_S = 5.0

# Every native pool not destroyed yet, whether its Pool object lives or not:
# this keeps the C thunk and the handle alive until KavoPoolDestroy returns.
_live: "set[_Core]" = set()
_live_lock = threading.Lock()


class _Core:
    """The native pool: handle, C thunk, requests waiting for their report,
    dispatcher threads. Holds no reference to its Pool object, so that a
    forgotten pool is collected (and then finished and destroyed here)."""

    def __init__(self, max_sessions: int, library: Optional[StrPath]) -> None:
        self.lib = _native.load(library)
        self.pid = os.getpid()
        # key -> (future, url as shown, path as shown); single dict operations
        # are atomic under the GIL, and each entry is popped exactly once.
        self.table: dict = {}
        self.keys = itertools.count(1)
        # Keys the library has reported (a report is in a dispatcher's queue or
        # a caller's hands): whatever else is left at destroy was abandoned.
        self.reported: set = set()
        # Reports the library made on a thread inside one of our calls into it
        # (immediate rejections, cancellations), key -> (thread ident, report),
        # for that thread to resolve once the library returns. Kept here, not
        # in the caller's locals, so that a Ctrl-C there loses none of them.
        self.held: dict = {}
        # Threads between a call into the library and resolving what it held
        # for them; a report held for any other thread is nobody's to resolve.
        self.holders: set = set()
        self.queue: queue.SimpleQueue = queue.SimpleQueue()
        self.local = threading.local()
        self.control = threading.Lock()      # start, stop and destroy, one at a time
        # The state below, and the condition its changes are told on. Taken
        # through the lock itself: the condition's own enter and exit are
        # Python code, where a Ctrl-C could leave the lock held, and the
        # pool's threads waiting for it forever.
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        # open -> (draining ->) closing -> closed, or forked in a child. A
        # draining pool takes no new requests and is destroyed once the ones
        # it has end.
        self.state = "open"
        self.started = True
        self.cancel_now = False               # a close waiting for requests gives up
        self.closer: Optional[threading.Thread] = None   # the thread that ends the pool
        self.busy = 0                         # load_video calls inside the library
        self.dispatchers: "set[threading.Thread]" = set()
        self.idle = 0
        # The C thunk of every request of the pool; it lives as long as this
        # object, which lives until the library is destroyed.
        self.thunk = _native.kavo_video_handler_fn(self._report)
        handle = ctypes.c_void_p()
        if self.lib.KavoPoolCreate(ctypes.byref(handle), None, max_sessions) != 0:
            raise KavoError(_native.KAVO_FAIL, "KavoPoolCreate failed", self.lib.failures())
        self.handle: Optional[ctypes.c_void_p] = handle
        with _live_lock:
            _live.add(self)
        self._add_dispatcher()

    # -- the library's callback -------------------------------------------

    def _report(self, code: int, info: Any, key: Optional[int]) -> None:
        # Called by the library on its worker (inside a download's coroutine,
        # on a small stack), on a thread that is inside load_video(), or on
        # one inside stop()/close(). Only a copy and a hand-off here; nothing
        # may escape into C. On a thread inside one of our calls a Ctrl-C can
        # land here: the copy and hand-off are finished all the same (the
        # library reports a request once), and the interruption is kept for
        # that thread to raise once the library has returned.
        try:
            record = causes = None
            copied = False
            while True:
                try:
                    if not copied:
                        if code == 0 and info:
                            rec = info.contents
                            record = (rec.path_, rec.min_ts_, rec.max_ts_, rec.size_, rec.width_, rec.height_)
                        causes = self.lib.failures()
                        copied = True
                    report = (key, code, record, causes)
                    self.reported.add(key)
                    if getattr(self.local, "collecting", False):
                        self.held[key] = (threading.get_ident(), report)   # that caller resolves it
                    else:
                        self.queue.put(report)
                    return
                except (KeyboardInterrupt, SystemExit) as e:
                    if getattr(self.local, "interrupted", None) is None:
                        self.local.interrupted = e
        except BaseException:  # noqa: B036 - the library must get control back
            pass

    def _call_collecting(self, fn: Any, *args: Any, entry: Optional[tuple] = None) -> Any:
        """Calls into the library, holding the reports it makes on this thread
        (immediate rejections, cancellations) for this thread, which must
        resolve them with _resolve_held() in a finally around this call.

        entry, (key, value): a request's entry in the table, made right before
        the call. Nothing between the two takes a pending signal, so a Ctrl-C
        lands either before the entry exists or once the library has the
        request and will report it: no entry waits for a report that never
        comes."""
        with self.lock:
            self.holders.add(threading.get_ident())
        handler = self._hold_sigint()
        self.local.collecting = True
        try:
            if entry is not None:
                self.table[entry[0]] = entry[1]
            return fn(*args)
        finally:
            self.local.collecting = False
            if handler is not None:
                signal.signal(signal.SIGINT, handler)

    def _hold_sigint(self) -> Any:
        """On the main thread, where Python runs signal handlers, SIGINT goes
        to a stand-in while the library runs, which notes it for
        _resolve_held() to pass on to the program's own handler. Otherwise a
        Ctrl-C during the call raises KeyboardInterrupt at the first line of
        the library's callback, before anything there can catch it, and the
        one report the library makes of a request is lost. Returns the handler
        to put back, or None."""
        if threading.current_thread() is not threading.main_thread():
            return None
        try:
            handler = signal.getsignal(signal.SIGINT)
            if not callable(handler):
                return None   # ignored, or the default action: no KeyboardInterrupt
            signal.signal(signal.SIGINT, self._note_sigint)
        except ValueError:    # not the main interpreter
            return None
        return handler

    def _note_sigint(self, signum: int, frame: Any) -> None:
        self.local.sigint = True

    def _resolve_held(self) -> Optional[BaseException]:
        """Resolves the reports held for this thread, in the order they were
        made. A Ctrl-C meanwhile, or a done-callback raising one, does not stop
        the others from being resolved: it is returned, for the caller to
        raise once every one is; so is one taken inside the library's
        callback on this thread, or a SIGINT held back during the call."""
        me = threading.get_ident()
        interrupted: Optional[BaseException] = None
        while True:
            try:
                mine = [report for owner, report in list(self.held.values()) if owner == me]
                if not mine:
                    with self.lock:
                        self.holders.discard(me)
                        self.cond.notify_all()
                    taken, self.local.interrupted = getattr(self.local, "interrupted", None), None
                    if interrupted is None:
                        interrupted = taken
                    if getattr(self.local, "sigint", False):
                        self.local.sigint = False
                        signal.raise_signal(signal.SIGINT)   # to the program's own handler, now
                    return interrupted
                for report in mine:
                    self._resolve(report)   # resolving one twice does nothing
            except BaseException as e:  # noqa: B036 - given back to the caller
                if interrupted is None:
                    interrupted = e

    def _orphans(self) -> List[tuple]:
        """Held reports that no other thread is going to resolve: their thread
        has left its call (a second Ctrl-C cut its resolving short), or is
        this one."""
        me = threading.get_ident()
        return [report for owner, report in list(self.held.values()) if owner == me or owner not in self.holders]

    # -- resolving futures --------------------------------------------------

    def in_callback(self) -> bool:
        return getattr(self.local, "depth", 0) > 0

    def _resolve(self, report: tuple) -> None:
        key, code, record, causes = report
        # The entry leaves the table only once its future has an outcome: a
        # Ctrl-C on the way leaves it for another try (the report is still
        # held), never a future that no one will end.
        entry = self.table.get(key)
        if entry is None:
            self.held.pop(key, None)
            self.reported.discard(key)
            return
        future, url, _ = entry
        depth = getattr(self.local, "depth", 0)
        self.local.depth = depth + 1
        try:
            if future.done():
                pass   # resolved by an earlier try
            elif code == 0 and record is not None:
                path, min_ts, max_ts, size, width, height = record
                future.set_result(VideoInfo(path=os.fsdecode(path or b""),
                                            min_ts=(min_ts or b"").decode("utf-8", "replace"),
                                            max_ts=(max_ts or b"").decode("utf-8", "replace"),
                                            size=size, width=width, height=height))
            elif code == _native.KAVO_CANCELED:
                future.set_exception(KavoCancelled(code))
            else:
                future.set_exception(self._failure(code, causes, url))
        except Exception as e:  # a broken record: fail the request, not the thread
            if not future.done():
                future.set_exception(KavoError(_native.KAVO_FAIL, f"unreadable result: {e}"))
        finally:
            self.local.depth = depth   # first: nothing before it takes a pending signal
            if future.done():
                self.table.pop(key, None)
                self.held.pop(key, None)
                self.reported.discard(key)
            with self.lock:
                self.cond.notify_all()

    def _failure(self, code: int, causes: Tuple[str, ...], url: str) -> KavoError:
        if "fail: started:false" in causes:
            return KavoStopped(causes)
        message = f"download of {url} failed (code {code})"
        if causes:
            message += ": " + "; ".join(causes)
        return KavoError(code, message, causes)

    def _resolve_all(self, reports: List[tuple]) -> None:
        for report in reports:
            self._resolve(report)

    # -- dispatcher threads -------------------------------------------------

    def _add_dispatcher(self) -> None:
        thread = threading.Thread(target=self._dispatch, name="kavo-dispatch", daemon=True)
        with self.lock:
            self.dispatchers.add(thread)
            self.idle += 1
        try:
            thread.start()
        except BaseException:
            with self.lock:
                self.dispatchers.discard(thread)
                self.idle -= 1
            raise

    def _dispatch(self) -> None:
        me = threading.current_thread()
        while True:
            try:
                item = self.queue.get(timeout=_DISPATCHER_IDLE_S)
            except queue.Empty:
                with self.lock:
                    if self.idle > 1:   # an extra one ends; one always waits
                        self.idle -= 1
                        self.dispatchers.discard(me)
                        return
                continue
            if item is _STOP:
                self.queue.put(_STOP)   # for the next dispatcher thread
                with self.lock:
                    self.idle -= 1
                    self.dispatchers.discard(me)
                    self.cond.notify_all()
                return
            with self.lock:
                self.idle -= 1
                grow = (self.idle == 0 and len(self.dispatchers) < _DISPATCHERS_MAX
                        and self.state in ("open", "draining"))
            try:
                if grow:  # whatever this report's done-callbacks do, the next one is taken at once
                    self._add_dispatcher()
            except RuntimeError:
                pass  # no thread to be had: the reports wait for this one
            try:
                if item is _RELEASE:
                    self._on_release()
                else:
                    self._resolve(item)
                    self._finish_if_drained()
            except BaseException:  # noqa: B036 - a dispatcher outlives any one report
                pass
            with self.lock:
                self.idle += 1

    # -- life cycle -----------------------------------------------------------

    def check_usable(self) -> None:
        if self.pid != os.getpid():
            raise RuntimeError("the pool belongs to the parent process: create a new pool after fork()")

    def load_video(self, url_b: bytes, url: str, path_b: bytes, begin: int, end: int) -> concurrent.futures.Future:
        self.check_usable()
        conf = _native.kavo_video_conf(min_ts_=begin, max_ts_=end, type_=_native.KAVO_VIDEO_MP4_H264)
        future: concurrent.futures.Future = concurrent.futures.Future()
        future.set_running_or_notify_cancel()
        key: Optional[int] = None
        rc: Optional[int] = None
        counted = False
        try:
            with self.lock:
                if self.state != "open":
                    raise RuntimeError("the pool is closed")
                self.busy += 1
                counted = True
            key = next(self.keys)
            self.lib.failures()  # lines of earlier calls on this thread are no cause of this one
            rc = self._call_collecting(self.lib.KavoPoolLoadVideoAsync, self.handle, url_b, path_b,
                                       ctypes.byref(conf), self.thunk, ctypes.c_void_p(key),
                                       entry=(key, (future, url, os.fsdecode(path_b))))
            causes = self.lib.failures() if rc != 0 else ()
        except BaseException:
            if rc is not None and rc != 0:
                self.table.pop(key, None)   # refused: no report will come
            raise
        finally:
            try:
                if counted:
                    with self.lock:
                        self.busy -= 1
                        self.cond.notify_all()
            finally:
                interrupted = self._resolve_held()
        if rc != 0 and self.table.pop(key, None) is not None:
            # Refused by the library's argument check: it will not call back.
            future.set_exception(KavoError(rc, "request refused by the library" +
                                           (": " + "; ".join(causes) if causes else ""), causes))
        if interrupted is not None:
            raise interrupted
        return future

    def start(self) -> None:
        self.check_usable()
        with self.control:
            with self.lock:
                if self.state != "open":
                    raise RuntimeError("the pool is closed")
            rc = self.lib.KavoPoolStart(self.handle)
            if rc == 0:
                self.started = True
        if rc != 0:
            raise KavoError(rc, "KavoPoolStart failed", self.lib.failures())

    def stop(self) -> None:
        self.check_usable()
        rc: Optional[int] = None
        try:
            with self.control:
                with self.lock:
                    if self.state != "open":
                        raise RuntimeError("the pool is closed")
                try:
                    rc = self._call_collecting(self.lib.KavoPoolStop, self.handle)
                finally:
                    if rc in (None, 0):
                        # Stopped also when Ctrl-C took the answer away (0 is all
                        # it gives for a live pool): a close() must not wait for
                        # the downloads the library has abandoned.
                        with self.lock:
                            self.started = False
                            self.cond.notify_all()
        finally:
            # Cancelled requests end here, after the library let go of its
            # lock, and before stop() returns: all of them, even when Ctrl-C
            # cuts in, which is raised once they are.
            interrupted = self._resolve_held()
        if interrupted is not None:
            raise interrupted
        if rc != 0:
            raise KavoError(rc, "KavoPoolStop failed", self.lib.failures())

    def close(self, wait: bool, cancel_pending: bool) -> None:
        if self.pid != os.getpid():
            return  # inherited: the parent's to destroy
        interrupted: Optional[BaseException] = None
        with self.lock:
            me = threading.current_thread()
            if self.state == "open" or (self.state == "draining" and cancel_pending):
                if not cancel_pending and not wait and self.table and self.started:
                    # Finished in the background, as a forgotten pool is.
                    self.state = "draining"
                    return
                self.state = "closing"
                self.closer = me
            elif self.state == "closing" and (self.closer is me or not self.closer.is_alive()):
                # A close of this thread was interrupted (Ctrl-C), or its
                # thread is gone: this one finishes the job, now.
                self.closer = me
                cancel_pending = True
            else:
                if cancel_pending:
                    self.cancel_now = True   # a close still waiting for requests stops waiting
                    self.cond.notify_all()
                if wait:
                    self.cond.wait_for(lambda: self.state in ("closed", "forked"))
                return
            if not cancel_pending:
                # As an executor's shutdown: every submitted request ends first,
                # unless the pool is stopped, when running ones can never end.
                try:
                    self.cond.wait_for(lambda: not self.table or not self.started or self.cancel_now)
                except BaseException as e:
                    # Interrupted (Ctrl-C): the pool is ended as if cancel_pending
                    # had been asked for, then the interruption goes on.
                    interrupted = e
        self._destroy()
        if interrupted is not None:
            raise interrupted

    def _destroy(self) -> None:
        with self.lock:
            self.cond.wait_for(lambda: self.busy == 0)   # no load_video inside the library any more
        try:
            with self.control:
                handle, self.handle = self.handle, None
                if handle is not None:
                    try:
                        # Stopped first, so that destroying a started pool has
                        # nothing to complain about; queued requests are
                        # cancelled here.
                        if self.started:
                            self.started = False
                            self._call_collecting(self.lib.KavoPoolStop, handle)
                    finally:
                        # Destroyed even when Ctrl-C cuts the stop short:
                        # nothing else would.
                        self._call_collecting(self.lib.KavoPoolDestroy, handle)
        finally:
            interrupted = self._resolve_held()
        if interrupted is not None:
            raise interrupted   # a close() again finishes the job
        # The library calls back no more. Reports it made before are resolved
        # (here or by a dispatcher that took them); the rest was abandoned.
        # Those still queued are held for this thread first, so that a Ctrl-C
        # while they are resolved loses none.
        while True:
            try:
                item = self.queue.get_nowait()
            except queue.Empty:
                break
            if isinstance(item, tuple):
                self.held[item[0]] = (threading.get_ident(), item)
        interrupted = self._resolve_held()
        if interrupted is not None:
            raise interrupted
        for key in list(self.table):
            if key not in self.reported:
                entry = self.table.get(key)
                if entry is not None:
                    if not entry[0].done():
                        entry[0].set_exception(KavoAbandoned())
                    self.table.pop(key, None)   # once it has its outcome, as in _resolve
        me = threading.current_thread()
        while True:
            with self.lock:
                # What is left is being resolved by a dispatcher or by a thread
                # still in a call of this pool; what such a thread left behind
                # is resolved here.
                self.cond.wait_for(lambda: not self.table or self._orphans())
                if not self.table:
                    self.state = "closed"
                    others = [t for t in self.dispatchers if t is not me]
                    self.cond.notify_all()
                    break
                orphans = self._orphans()
            self._resolve_all(orphans)
        self.queue.put(_STOP)
        for thread in others:
            thread.join()
        with _live_lock:
            _live.discard(self)

    def release(self) -> None:
        """The Pool object is gone. May run on any thread (the worker too, when
        the garbage collector finds the pool there): only a hand-off."""
        if self.pid == os.getpid():
            self.queue.put(_RELEASE)

    def _on_release(self) -> None:
        with self.lock:
            if self.state == "open":
                self.state = "draining"
        self._finish_if_drained()

    def _finish_if_drained(self) -> None:
        with self.lock:
            if self.state != "draining" or (self.table and self.started):
                return
            self.state = "closing"
            self.closer = threading.current_thread()
        self._destroy()

    def forget(self) -> None:
        """In a child after fork(): the pool's threads are the parent's."""
        self.state = "forked"
        self.handle = None


@atexit.register
def _close_live_pools() -> None:
    # Before the interpreter goes away, so that no library thread calls back
    # into a finalising interpreter.
    with _live_lock:
        cores = list(_live)
    for core in cores:
        try:
            core.close(wait=True, cancel_pending=True)
        except Exception:
            pass


def _forget_inherited() -> None:
    global _live_lock
    _live_lock = threading.Lock()   # may have been held by a thread that is not here
    for core in list(_live):
        core.forget()
    _live.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


# ---------------------------------------------------------------------------

class Pool:
    """One pool of the library: a worker thread downloading at most
    max_sessions (1..255) requests at a time. Started when created."""

    def __init__(self, max_sessions: int = 4, library: Optional[StrPath] = None) -> None:
        if not isinstance(max_sessions, int) or not 1 <= max_sessions <= 255:
            raise ValueError("max_sessions must be 1..255")
        self._core = _Core(max_sessions, library)
        self._finalizer = weakref.finalize(self, self._core.release)
        self._finalizer.atexit = False   # the module's exit hook closes every pool

    def load_video(self, url: Union[str, bytes], path: StrPath, begin: int, end: int
                   ) -> "concurrent.futures.Future[VideoInfo]":
        """Asks for the interval [begin, end] (the VMS's units) of the stream at
        url (http[s]://[USER:PASSWORD@]HOST[:PORT]/path[?QUERY]; spaces and
        non-ASCII letters in the path are percent-encoded, the user
        information and the query keep their escapes as given) to be written
        to path. The library sends the user information as Basic credentials
        and appends the query to its own parameters. Returns a Future of
        VideoInfo; it fails with KavoError (-1, with the cause when known),
        KavoStopped, KavoCancelled (-4) or KavoAbandoned. Messages show the
        URL with its password and query values masked.

        Raises at once, sending nothing: ValueError for a URL without a host
        or with a fragment, for begin > end or an
        empty path; TypeError for arguments of the wrong type;
        FileNotFoundError when the directory of path does not exist;
        PermissionError when no file can be written there; RuntimeError once
        the pool is closed."""
        url_b, shown = _url_arg(url)
        begin = _timestamp_arg(begin, "begin")
        end = _timestamp_arg(end, "end")
        if begin > end:
            raise ValueError(f"begin {begin} is after end {end}")
        path_b = _path_arg(path)
        return self._core.load_video(url_b, shown, path_b, begin, end)

    async def load_video_async(self, url: Union[str, bytes], path: StrPath, begin: int, end: int) -> VideoInfo:
        """load_video for asyncio: awaits the download without blocking the
        event loop. Argument errors are raised as by load_video. Cancelling
        the awaiting task does not stop the download."""
        return await asyncio.wrap_future(self.load_video(url, path, begin, end))

    def _refuse_in_callback(self, what: str) -> None:
        if self._core.in_callback():
            raise RuntimeError(f"{what} from one of the pool's own done-callbacks is refused")

    def stop(self) -> None:
        """Stops the worker: queued requests fail with KavoCancelled on this
        thread before stop() returns; running ones are abandoned."""
        self._refuse_in_callback("stop()")
        self._core.stop()

    def start(self) -> None:
        """Starts a stopped pool again."""
        self._refuse_in_callback("start()")
        self._core.start()

    def close(self, wait: bool = True, cancel_pending: bool = False) -> None:
        """Ends the pool, as Executor.shutdown(wait, cancel_futures) does.

        cancel_pending=False: no new requests; every submitted one runs to its
        end, then the pool is destroyed. With wait=True close() returns after
        that; with wait=False at once, the rest happening on a thread of the
        pool. On a stopped pool nothing can end any more: running downloads
        fail with KavoAbandoned at once.

        cancel_pending=True: the pool is stopped now: queued requests fail
        with KavoCancelled and running ones with KavoAbandoned (the library
        cannot finish a download of a stopped pool) before close() returns.

        Idempotent; with wait=True a second call waits for the first."""
        self._refuse_in_callback("close()")
        self._core.close(wait=wait, cancel_pending=cancel_pending)

    @property
    def closed(self) -> bool:
        return self._core.state != "open"

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close(wait=True)

    async def __aenter__(self) -> "Pool":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close)
