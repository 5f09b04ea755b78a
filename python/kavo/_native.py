"""ctypes declarations of the pool's C interface (tarn/support/kavo/pool.h),
and where the library is found.

The records keep the header's field order and natural alignment; the enums are
unsigned 32-bit values. Functions are loaded through ctypes.CDLL, so the GIL
is released for every call into the library: a callback on the pool's worker
thread can take the GIL while another thread waits in KavoPoolStop.
"""

import ctypes
import os
import pathlib
import threading
from typing import Dict, List, Optional, Tuple, Union

# The result and callback codes kKAVO_FAIL and kKAVO_CANCELED of pool.h, which
# Python cannot include: the layout test compares them with the header.
KAVO_FAIL = -1
KAVO_CANCELED = -4

KAVO_VIDEO_AVI_H264 = 1
KAVO_VIDEO_MKV_H264 = 2
KAVO_VIDEO_MP4_H264 = 3
KAVO_VIDEO_MPEGTS_H264 = 4
KAVO_VIDEO_MPEGPS_H264 = 5

kavo_video_type = ctypes.c_uint32
kavo_image_type = ctypes.c_uint32


class kavo_video_conf(ctypes.Structure):
    _fields_ = [
        ("min_ts_", ctypes.c_uint64),
        ("max_ts_", ctypes.c_uint64),
        ("quality_", ctypes.c_uint32),
        ("max_width_", ctypes.c_uint16),
        ("max_height_", ctypes.c_uint16),
        ("type_", kavo_video_type),
    ]


class kavo_video_info(ctypes.Structure):
    _fields_ = [
        ("path_", ctypes.c_char_p),
        ("min_ts_", ctypes.c_char_p),
        ("max_ts_", ctypes.c_char_p),
        ("size_", ctypes.c_uint32),
        ("width_", ctypes.c_uint16),
        ("height_", ctypes.c_uint16),
    ]


# void (*)(int aCode, const kavo_video_info* aInfo, void* aHandlerArg)
kavo_video_handler_fn = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.POINTER(kavo_video_info), ctypes.c_void_p)

LIBRARY_ENV = "KAVO_VNX_LIBRARY"
# The installed names, tried in this order through the system loader: the
# runtime name a package installs, then the development link.
LIBRARY_NAMES = ("libkavo-vnx.so.0", "libkavo-vnx.so")


class LibraryNotFoundError(OSError):
    """libkavo-vnx could not be loaded; the message says where it was looked
    for and how to point the binding at it."""


def _in_tree_library() -> Optional[str]:
    """build/lib/libkavo-vnx.so of the source tree this package sits in, when
    it is run from that tree without being installed."""
    in_tree = pathlib.Path(__file__).resolve().parents[2] / "build" / "lib" / "libkavo-vnx.so"
    return str(in_tree) if in_tree.exists() else None


def library_candidates(explicit: "Optional[Union[str, os.PathLike[str]]]" = None) -> List[str]:
    """Where the library is taken from, in order: the argument, else
    $KAVO_VNX_LIBRARY (each alone: a path given is a path meant), else the
    installed names through the system loader, then build/lib/ of the source
    tree."""
    if explicit:
        return [os.fspath(explicit)]
    if os.environ.get(LIBRARY_ENV):
        return [os.environ[LIBRARY_ENV]]
    names = list(LIBRARY_NAMES)
    in_tree = _in_tree_library()
    if in_tree:
        names.append(in_tree)
    return names


# The logging library libkavo-vnx needs (its NEEDED name).
LOGSINK_NAME = "liblogsink.so"


def _open_beside(path: str) -> ctypes.CDLL:
    """A library given by path whose logging library the system loader does
    not find (the library carries no search path of its own): the logging
    library beside it is loaded first, so the loader takes it by its name, as
    in a build tree or an unpacked copy. Raises the loader's error when there
    is none beside it either."""
    beside = os.path.join(os.path.dirname(os.path.abspath(path)), LOGSINK_NAME)
    if os.sep not in path or not os.path.exists(beside):
        raise OSError(f"{path}: no {LOGSINK_NAME} beside it")
    ctypes.CDLL(beside)
    return ctypes.CDLL(path)


def _open(candidates: List[str]) -> Tuple[str, ctypes.CDLL]:
    errors = []
    for name in candidates:
        try:
            return name, ctypes.CDLL(name)
        except OSError as e:
            if LOGSINK_NAME in str(e):
                try:
                    return name, _open_beside(name)
                except OSError:
                    pass
            errors.append(str(e))
    raise LibraryNotFoundError(
        f"cannot load libkavo-vnx ({'; '.join(errors)}). Install the library where the system loader finds it "
        f"(ldconfig, or LD_LIBRARY_PATH), or give its path in ${LIBRARY_ENV} or as Pool(library=...) "
        f"(--library for the command line)")


_loaded: Dict[Tuple[str, ...], "Library"] = {}
_load_lock = threading.Lock()


class Library:
    """The loaded library with its functions declared. take_failures is the
    logging library's LogTakeFailures when it has one, else None."""

    def __init__(self, path: str, lib: ctypes.CDLL) -> None:
        self.path = path
        self.lib = lib
        vp, cp, u8, u16, u64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint64
        P = ctypes.POINTER
        decl = {
            "KavoPoolCreate": (ctypes.c_int, [P(vp), cp, u8]),
            "KavoPoolStart": (ctypes.c_int, [vp]),
            "KavoPoolStop": (ctypes.c_int, [vp]),
            "KavoPoolSearchTsAsc": (ctypes.c_int, [vp, cp, u64, u64, P(u64), P(u16)]),
            "KavoPoolLoadImageExact": (ctypes.c_int, [vp, cp, u64, kavo_image_type, P(u16), P(u16), P(u8),
                                                      P(ctypes.c_uint32)]),
            "KavoPoolLoadImageFuzzy": (ctypes.c_int, [vp, cp, P(u64), kavo_image_type, P(u8), P(ctypes.c_uint32)]),
            "KavoPoolLoadVideo": (ctypes.c_int, [vp, cp, cp, P(kavo_video_conf), P(u64), P(u64)]),
            "KavoPoolLoadVideoAsync": (ctypes.c_int, [vp, cp, cp, P(kavo_video_conf), kavo_video_handler_fn, vp]),
            "KavoPoolDestroy": (None, [vp]),
        }
        for name, (restype, argtypes) in decl.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        # Found in the logging library the pool library links, when that one
        # offers it (our stand-in does; the product library need not).
        try:
            take = lib.LogTakeFailures
        except AttributeError:
            self.take_failures = None
        else:
            take.restype = ctypes.c_size_t
            take.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
            self.take_failures = take

    def failures(self) -> Tuple[str, ...]:
        """The level-1 messages this thread logged since they were last taken
        (none without the query)."""
        take = self.take_failures
        if take is None:
            return ()
        buf = ctypes.create_string_buffer(_FAILURES_MAX)
        take(buf, len(buf))
        return tuple(line for line in buf.value.decode("utf-8", "replace").split("\n") if line)


# More than the stand-in keeps per thread, so its messages are never cut.
_FAILURES_MAX = 16384


def load(explicit: "Optional[Union[str, os.PathLike[str]]]" = None) -> Library:
    """Loads the library once per place it is looked for, and declares its
    functions."""
    candidates = library_candidates(explicit)
    key = tuple(candidates)
    with _load_lock:
        if key not in _loaded:
            _loaded[key] = Library(*_open(candidates))
        return _loaded[key]
