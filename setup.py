"""`pip install . --no-build-isolation`: the Python module `orvane`, built by
CMake in the project's build directory (build/, as `make` builds it) for the
interpreter running pip, and installed as a package: the native module, its
type hints and the project's libraries, so that nothing of the source tree
or the build is needed later.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ORVANE_PIP_BUILD", os.path.join(ROOT, "build"))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(Orvane VERSION "):
                return line.split()[2]
    raise RuntimeError("no project version in CMakeLists.txt")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        jobs = os.environ.get("JOBS", "3")
        subprocess.check_call(["bash", os.path.join(ROOT, "bin", "install-deps"), "build"])
        # A build directory configured already (by make, or the tests' own)
        # is built as it is.
        if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DORVANE_SANITIZE=OFF", "-DORVANE_PYTHON=" + sys.executable],
                                  stdout=subprocess.DEVNULL)
        subprocess.check_call(["cmake", "--build", BUILD, "-j", jobs, "--target", "orvane_python"])
        built = glob.glob(os.path.join(BUILD, "python", "orvane.*.so"))
        if len(built) != 1:
            raise RuntimeError("the build made no single python/orvane.*.so: %s" % built)
        target = self.get_ext_fullpath(ext.name)
        package = os.path.dirname(target)
        os.makedirs(os.path.join(package, "Global"), exist_ok=True)
        shutil.copyfile(built[0], target)
        for lib in glob.glob(os.path.join(ROOT, "data", "Global", "*.sdf")):
            shutil.copyfile(lib, os.path.join(package, "Global", os.path.basename(lib)))
        shutil.copyfile(os.path.join(ROOT, "python", "orvane.pyi"), os.path.join(package, "__init__.pyi"))
        open(os.path.join(package, "py.typed"), "w").close()


# setuptools' own files go into the build directory too, not the source tree.
PIP_BUILD = os.path.join(BUILD, "pip")
os.makedirs(PIP_BUILD, exist_ok=True)

setup(
    name="orvane",
    version=project_version(),
    description="Estimates of log Kow for uncharged organic molecules",
    packages=["orvane"],
    package_dir={"orvane": "python/package"},
    ext_modules=[Extension("orvane.orvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": PIP_BUILD}, "egg_info": {"egg_base": PIP_BUILD}},
    python_requires=">=3.9",
    zip_safe=False,
)
