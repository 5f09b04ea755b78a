"""The version is the project's, stated once in the top-level CMakeLists.txt;
everything else is in pyproject.toml.

Python 3.11's venv brings setuptools but not the 'wheel' package, which the
setuptools of that venv needs to build a wheel (newer setuptools have it
built in). So that `pip install --no-index --no-build-isolation ./python`
works in such a venv offline, a small bdist_wheel for this pure-Python package
stands in when 'wheel' is missing."""

import base64
import csv
import hashlib
import io
import os
import pathlib
import runpy
import shutil
import zipfile

from setuptools import Command, setup

here = pathlib.Path(__file__).resolve().parent
read = runpy.run_path(str(here / "kavo" / "_version.py"), run_name="kavo_version")["version_from_cmake"]
version = read(here.parent / "CMakeLists.txt")
if version is None:
    raise SystemExit("setup.py: no 'project(tarn VERSION ...)' in ../CMakeLists.txt; "
                     "install from the project's source tree")


class pure_bdist_wheel(Command):
    """A py3-none-any wheel of the built modules and the egg-info metadata."""

    description = "build a pure-Python wheel without the 'wheel' package"
    user_options = [("dist-dir=", "d", "directory to put the wheel in")]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        self.dist_dir = self.dist_dir or "dist"

    def egg2dist(self, egginfo_path, distinfo_path):
        """The .dist-info of the wheel from setuptools' .egg-info (setuptools'
        dist_info command calls this)."""
        os.makedirs(distinfo_path, exist_ok=True)
        shutil.copyfile(os.path.join(egginfo_path, "PKG-INFO"), os.path.join(distinfo_path, "METADATA"))
        for name in ("entry_points.txt", "top_level.txt"):
            if os.path.exists(os.path.join(egginfo_path, name)):
                shutil.copyfile(os.path.join(egginfo_path, name), os.path.join(distinfo_path, name))
        with open(os.path.join(distinfo_path, "WHEEL"), "w") as f:
            f.write("Wheel-Version: 1.0\nGenerator: kavo setup.py\nRoot-Is-Purelib: true\nTag: py3-none-any\n")

    def run(self):
        self.run_command("build_py")
        build_lib = self.get_finalized_command("build_py").build_lib
        self.run_command("egg_info")
        egg_info = self.get_finalized_command("egg_info").egg_info
        name, ver = self.distribution.get_name(), self.distribution.get_version()
        dist_info = f"{name}-{ver}.dist-info"
        staged = os.path.join(self.get_finalized_command("build").build_base, dist_info)
        shutil.rmtree(staged, ignore_errors=True)
        self.egg2dist(egg_info, staged)

        os.makedirs(self.dist_dir, exist_ok=True)
        path = os.path.join(self.dist_dir, f"{name}-{ver}-py3-none-any.whl")
        record = []
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
            def add(source, arcname):
                with open(source, "rb") as f:
                    data = f.read()
                whl.writestr(arcname, data)
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                record.append((arcname, f"sha256={digest}", str(len(data))))

            for root, _, files in sorted(os.walk(build_lib)):
                for file in sorted(files):
                    source = os.path.join(root, file)
                    add(source, os.path.relpath(source, build_lib).replace(os.sep, "/"))
            for file in sorted(os.listdir(staged)):
                add(os.path.join(staged, file), f"{dist_info}/{file}")
            text = io.StringIO()
            csv.writer(text, lineterminator="\n").writerows(record + [(f"{dist_info}/RECORD", "", "")])
            whl.writestr(f"{dist_info}/RECORD", text.getvalue())


cmdclass = {}
try:
    import wheel  # noqa: F401 - its bdist_wheel is the one setuptools uses
except ImportError:
    import setuptools
    if int(setuptools.__version__.split(".")[0]) < 70:  # later ones have their own bdist_wheel
        cmdclass["bdist_wheel"] = pure_bdist_wheel

setup(version=version, cmdclass=cmdclass)
