"""pip installs the package from the source tree offline into a fresh venv;
the installed package reports the project's version and downloads."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from .simulator import Simulator
from .support import BEGIN, HAVE_ALL, PYTHON_DIR

TOP = os.path.dirname(PYTHON_DIR)


@unittest.skipUnless(HAVE_ALL, "needs KAVO_VNX_LIBRARY, VMS_SIM and VMS_SIM_MEDIA")
class PipInstallTest(unittest.TestCase):
    def test_install_offline_into_a_fresh_venv(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A copy of what the install reads (the package and the top-level
            # CMakeLists.txt with the version), so that pip's build leaves
            # nothing in the source tree and parallel runs do not meet.
            src = os.path.join(tmp, "src")
            shutil.copytree(PYTHON_DIR, os.path.join(src, "python"),
                            ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
            shutil.copy(os.path.join(TOP, "CMakeLists.txt"), src)
            venv = os.path.join(tmp, "venv")
            subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=120)
            python = os.path.join(venv, "bin", "python")
            env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
            env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
            install = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                                      os.path.join(src, "python")],
                                     capture_output=True, text=True, timeout=300, env=env, cwd=tmp)
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

            with open(os.path.join(TOP, "CMakeLists.txt")) as f:
                self.assertIn("project(tarn VERSION 0.37.0 ", f.read())
            run = subprocess.run([python, "-m", "kavo", "--version"], capture_output=True, text=True, timeout=60,
                                 env=env, cwd=tmp)
            self.assertEqual((run.returncode, run.stdout), (0, "kavo 0.37.0\n"), run.stderr)

            # the installed package, not the tree: a download through it
            sim = Simulator()
            try:
                out = os.path.join(tmp, "a.mp4")
                script = ("import sys, kavo\n"
                          "print(kavo.__file__.startswith(sys.prefix), kavo.__version__)\n"
                          "with kavo.Pool(1) as p:\n"
                          "    print(p.load_video(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))"
                          ".result(60).size)\n")
                run = subprocess.run([python, "-c", script, sim.url("/cam1"), out, str(BEGIN), str(BEGIN + 2000)],
                                     capture_output=True, text=True, timeout=120, env=env, cwd=tmp)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, f"True 0.37.0\n{os.path.getsize(out)}\n")
                self.assertTrue(os.path.exists(os.path.join(venv, "bin", "kavo")))
                typed = subprocess.run([python, "-c", "import importlib.resources as r; "
                                        "print(r.files('kavo').joinpath('py.typed').is_file())"],
                                       capture_output=True, text=True, timeout=60, env=env, cwd=tmp)
                self.assertEqual(typed.stdout, "True\n")
            finally:
                sim.close()


if __name__ == "__main__":
    unittest.main()
