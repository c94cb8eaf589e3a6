import os
import subprocess
import sys

import pytest

import quorvane_s3

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_in_child(env_value, build_tree):
    """Runs load_library() in a fresh interpreter; (exit code, output)."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    env.pop("QUORVANE_S3_LIB", None)
    if env_value is not None:
        env["QUORVANE_S3_LIB"] = env_value
    code = ("import quorvane_s3._library as l; l.BUILD_TREE_PATH = %r; "
            "print(l.load_library() and l.loaded_path())" % build_tree)
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


@pytest.mark.parametrize("env_value, build_tree, expect", [
    # A named library is the only one tried: no silent fallback to another copy.
    ("/nonexistent/libquorvane_s3.so", "@lib", ["QUORVANE_S3_LIB=/nonexistent/libquorvane_s3.so"]),
    ("libm.so.6", "@lib", ["QUORVANE_S3_LIB=libm.so.6", "does not export s3_server_start_ex"]),
    (None, "/nonexistent/build/libquorvane_s3.so",
     ["QUORVANE_S3_LIB: not set", "build tree /nonexistent/build/libquorvane_s3.so: no such file",
      "find_library('quorvane_s3') found nothing"]),
])
def test_load_failure_names_every_place_tried(env_value, build_tree, expect):
    if build_tree == "@lib":
        build_tree = quorvane_s3._library.loaded_path() or "/nonexistent"
    rc, out = load_in_child(env_value, build_tree)
    if env_value is None and rc == 0:
        pytest.skip("a system-wide libquorvane_s3 is installed")
    assert rc != 0 and "LibraryNotFoundError" in out
    for text in expect:
        assert text in out


def test_build_tree_is_found_without_the_variable():
    quorvane_s3.load_library()
    rc, out = load_in_child(None, quorvane_s3._library.loaded_path())
    assert rc == 0 and out.strip() == quorvane_s3._library.loaded_path()


def test_a_second_library_copy_is_refused():
    lib = quorvane_s3.load_library()
    assert quorvane_s3.load_library(quorvane_s3._library.loaded_path()) is lib
    with pytest.raises(RuntimeError, match="already loaded"):
        quorvane_s3.load_library("/some/other/libquorvane_s3.so")
    with pytest.raises(TypeError):
        quorvane_s3.load_library(42)
