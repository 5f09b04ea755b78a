"""Python binding of libkavo-vnx.so: download recorded VMS video into MP4 files.

The library is found through the library= argument, else $KAVO_VNX_LIBRARY,
else by its installed name through the system loader (libkavo-vnx.so.0, then
libkavo-vnx.so), else build/lib/ of the source tree.
"""

from ._native import LibraryNotFoundError
from ._version import __version__
from .pool import KavoAbandoned, KavoCancelled, KavoError, KavoStopped, Pool, VideoInfo

__all__ = ["Pool", "VideoInfo", "KavoError", "KavoCancelled", "KavoAbandoned", "KavoStopped",
           "LibraryNotFoundError", "__version__"]
