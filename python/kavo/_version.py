"""The package's version: the project's one version, which the top-level
CMakeLists.txt states in project(tarn VERSION ...).

Run from the source tree, it is read from there; installed, from the
package's metadata, which setup.py wrote from the same line."""

import pathlib
import re

_PROJECT_LINE = re.compile(r"^\s*project\(\s*tarn\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", re.MULTILINE)


def version_from_cmake(cmakelists: pathlib.Path) -> "str | None":
    try:
        match = _PROJECT_LINE.search(cmakelists.read_text(encoding="utf-8"))
    except OSError:
        return None
    return match.group(1) if match else None


def _version() -> str:
    in_tree = version_from_cmake(pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt")
    if in_tree:
        return in_tree
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python before 3.8
        return "0+unknown"
    try:
        return version("kavo")
    except PackageNotFoundError:
        return "0+unknown"


__version__ = _version()
