import os
import shutil
import subprocess
import sys

import pytest

import quorvane_s3

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_in_child(env_value, bundled, build_tree):
    """Runs load_library() in a fresh interpreter with the given places; (exit code, output)."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    env.pop("QUORVANE_S3_LIB", None)
    if env_value is not None:
        env["QUORVANE_S3_LIB"] = env_value
    code = ("import quorvane_s3._library as l; l.BUNDLED_PATH = %r; l.BUILD_TREE_PATH = %r; "
            "print(l.load_library() and l.loaded_path())" % (bundled, build_tree))
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


def real_library():
    quorvane_s3.load_library()
    return quorvane_s3._library.loaded_path()


NO_BUNDLE = "/nonexistent/pkg/libquorvane_s3.so.1"
NO_TREE = "/nonexistent/build/libquorvane_s3.so"


@pytest.mark.parametrize("env_value, bundled, build_tree, expect", [
    # A named library is the only one tried: no silent fallback to another copy.
    ("/nonexistent/libquorvane_s3.so", "@lib", "@lib", ["QUORVANE_S3_LIB=/nonexistent/libquorvane_s3.so"]),
    ("libm.so.6", "@lib", "@lib", ["QUORVANE_S3_LIB=libm.so.6", "does not export s3_server_start_ex"]),
    (None, NO_BUNDLE, NO_TREE,
     ["QUORVANE_S3_LIB: not set", "bundled %s: no such file" % NO_BUNDLE, "build tree %s: no such file" % NO_TREE,
      "find_library('quorvane_s3') found nothing"]),
])
def test_load_failure_names_every_place_tried(env_value, bundled, build_tree, expect):
    bundled, build_tree = (real_library() if p == "@lib" else p for p in (bundled, build_tree))
    rc, out = load_in_child(env_value, bundled, build_tree)
    if env_value is None and rc == 0:
        pytest.skip("a system-wide libquorvane_s3 is installed")
    assert rc != 0 and "LibraryNotFoundError" in out
    for text in expect:
        assert text in out


@pytest.mark.parametrize("bundled, build_tree, expect", [
    ("@copy", "@lib", "@copy"),    # the package's own copy comes before the build tree
    (NO_BUNDLE, "@lib", "@lib"),   # a package without one (the source tree) finds the build tree
])
def test_without_the_variable(tmp_path, bundled, build_tree, expect):
    lib = real_library()
    copy = str(tmp_path / "libquorvane_s3.so.1")
    shutil.copyfile(lib, copy)
    places = {"@copy": copy, "@lib": lib}
    rc, out = load_in_child(None, places.get(bundled, bundled), places.get(build_tree, build_tree))
    assert rc == 0 and out.strip() == places[expect]


def test_a_second_library_copy_is_refused():
    lib = quorvane_s3.load_library()
    assert quorvane_s3.load_library(quorvane_s3._library.loaded_path()) is lib
    with pytest.raises(RuntimeError, match="already loaded"):
        quorvane_s3.load_library("/some/other/libquorvane_s3.so")
    with pytest.raises(TypeError):
        quorvane_s3.load_library(42)
