"""The package as a user gets it: a wheel built from this tree, installed into
a fresh virtual environment, and a test suite of the user's own that uses
every fixture under pytest-xdist. Nothing points the package at the library."""
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("QUORVANE_S3_LIB", "PYTHONPATH", "PYTHONHOME")}
    env.update(extra)
    return env


def run(args, cwd=None, **extra_env):
    p = subprocess.run([str(a) for a in args], cwd=cwd, env=clean_env(**extra_env), capture_output=True,
                       text=True, timeout=240)
    assert p.returncode == 0, "%s failed (%d):\n%s\n%s" % (" ".join(map(str, args)), p.returncode, p.stdout, p.stderr)
    return p.stdout


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    """The interpreter of a fresh venv with the wheel installed; Debian's pytest and boto3 come from the system."""
    tmp = tmp_path_factory.mktemp("package")
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", tmp / "dist",
         PACKAGE_DIR])
    wheels = glob.glob(str(tmp / "dist" / "*.whl"))
    assert [os.path.basename(w) for w in wheels] == ["quorvane_s3-1.2.3-py3-none-linux_x86_64.whl"]
    run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", tmp / "venv"])
    python = tmp / "venv" / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheels[0]])
    return python


def test_installed_package_runs_on_its_own_library(venv_python, tmp_path):
    code = """if True:
        import json, os, quorvane_s3, quorvane_s3._library as lib
        with quorvane_s3.Server("store") as s3:
            maps = [l.split()[-1] for l in open("/proc/self/maps") if ".so" in l]
            print(json.dumps({"package": os.path.dirname(quorvane_s3.__file__), "loaded": lib.loaded_path(),
                              "yyjson": sorted({m for m in maps if "libyyjson" in m}),
                              "running": s3.stats()["running"]}))
    """
    out = json.loads(run([venv_python, "-c", code], cwd=tmp_path))
    package = out["package"]
    assert package.startswith(str(venv_python.parent.parent))
    assert out["loaded"] == os.path.join(package, "libquorvane_s3.so.1")
    assert out["yyjson"] == [os.path.join(package, "libyyjson.so.0")]
    assert out["running"] == 1


def test_users_suite_with_every_fixture_under_xdist(venv_python, tmp_path):
    suite = tmp_path / "suite"
    shutil.copytree(os.path.join(HERE, "user_suite"), suite)
    records = tmp_path / "records"
    records.mkdir()
    # Every worker runs the whole suite, so that both certainly start a session server
    # (how xdist shares tests out otherwise depends on timing).
    out = run([venv_python, "-m", "pytest", "-n", "2", "--dist", "each", "-p", "no:cacheprovider", "-q", suite],
              cwd=tmp_path, QS3_RECORD_DIR=records)
    assert "18 passed" in out
    seen = [json.loads((records / f).read_text()) for f in sorted(os.listdir(records))]
    assert len(seen) == 14
    by_worker = {}
    for r in seen:
        by_worker.setdefault(r["worker"], set()).add((r["pid"], r["port"], r["root"]))
    # Each worker ran one session server of its own, in its own process.
    assert sorted(by_worker) == ["gw0", "gw1"]
    assert all(len(servers) == 1 for servers in by_worker.values())
    assert len({s for servers in by_worker.values() for s in servers}) == 2
