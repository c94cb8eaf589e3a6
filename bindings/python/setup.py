"""Builds the library with CMake while the package is built, and carries it.

The package is pure Python over ctypes; what makes it work after an install
alone is the shared library inside it. build_py runs CMake (Release) on the
source tree this directory belongs to and puts libquorvane_s3.so.1 into the
built package, beside the copy of yyjson it links against, which the library
finds through its $ORIGIN run path: an installed wheel needs neither the source
tree nor yyjson on the machine. The wheel is tagged for this platform, not for
one Python version, since ctypes loads the same library into any Python 3.
"""

import os
import re
import shutil
import subprocess
import sysconfig

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building without wheel (a plain install): no wheel tag to set
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE = "quorvane_s3"
LIBRARY = "libquorvane_s3.so.1"
# Parallel compile jobs: enough for the library to build in seconds, without
# taking a whole shared machine.
MAX_JOBS = 8


class BuildError(RuntimeError):
    pass


def _run(args):
    try:
        subprocess.run(args, check=True)
    except FileNotFoundError:
        raise BuildError("%s not found: building quorvane_s3 needs CMake and a C++17 compiler "
                         "(Debian: cmake build-essential)" % args[0]) from None
    except subprocess.CalledProcessError as e:
        raise BuildError("%s failed with exit code %d" % (" ".join(args), e.returncode)) from None


def _needed_libraries(path):
    """{soname: resolved path} of the shared libraries path links against, from ldd."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+) \(0x[0-9a-f]+\)", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def build_library(build_dir, dest_dir):
    """Builds the library in build_dir and copies it, with yyjson, into dest_dir."""
    if not os.path.isfile(os.path.join(SOURCE_TREE, "CMakeLists.txt")) or \
            not os.path.isfile(os.path.join(SOURCE_TREE, "include", "quorvane_s3.h")):
        raise BuildError("the library's source tree is not at %s: build quorvane_s3 from "
                         "bindings/python of a quorvane-s3 checkout" % SOURCE_TREE)
    _run(["cmake", "-S", SOURCE_TREE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
          "-DQS3_TESTS=OFF", "-DQS3_BENCH=OFF", "-DQS3_FUZZ=OFF", "-DQS3_SANITIZE=OFF", "-DQS3_TSAN=OFF",
          # The library finds the yyjson copied beside it first.
          "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN"])
    jobs = max(1, min(MAX_JOBS, os.cpu_count() or 1))
    _run(["cmake", "--build", build_dir, "--target", "quorvane_s3", "-j", str(jobs)])
    built = os.path.join(build_dir, LIBRARY)
    if not os.path.exists(built):
        raise BuildError("CMake built no %s in %s" % (LIBRARY, build_dir))
    os.makedirs(dest_dir, exist_ok=True)
    # The versioned file itself, not the symbolic link to it: a wheel holds no links.
    shutil.copyfile(os.path.realpath(built), os.path.join(dest_dir, LIBRARY))
    for soname, path in _needed_libraries(built).items():
        if soname.startswith("libyyjson."):
            shutil.copyfile(os.path.realpath(path), os.path.join(dest_dir, soname))
            notice = "/usr/share/doc/libyyjson0/copyright"
            if os.path.isfile(notice):
                shutil.copyfile(notice, os.path.join(dest_dir, "yyjson.copyright"))


class build_py_with_library(build_py):
    """build_py, then the shared library into the built package."""

    def run(self):
        super().run()
        # Kept between builds of the same tree, so that a rebuild compiles only what changed.
        build_dir = os.path.join(self.get_finalized_command("build").build_temp, "quorvane_s3-cmake")
        build_library(os.path.abspath(build_dir), os.path.join(self.build_lib, PACKAGE))


class BinaryDistribution(Distribution):
    """The package carries a compiled library: installed to platlib, wheels platform-tagged."""

    def has_ext_modules(self):
        return True


cmdclass = {"build_py": build_py_with_library}
if bdist_wheel is not None:
    class bdist_wheel_any_python(bdist_wheel):
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return "py3", "none", sysconfig.get_platform().replace("-", "_").replace(".", "_")

    cmdclass["bdist_wheel"] = bdist_wheel_any_python

setup(cmdclass=cmdclass, distclass=BinaryDistribution)
