#!/usr/bin/python3
"""Brings the test cluster up (fixture.py up SERVER) or takes it down (fixture.py down);
fixture.py with SERVER -- COMMAND... runs one command between the two.

up first asks scripts/cluster whether this machine can run it at all (root,
/dev/fuse, glusterd, nginx); when not, it leaves the reason beside the state
directory, where every cluster test finds it and skips, and exits with the
skip status. Any later failure to start is a failure, not a skip.
"""
import os
import subprocess
import sys

import support

BACKENDS = 3


def up(server):
    try:
        os.unlink(support.skip_file())
    except FileNotFoundError:
        pass
    p = subprocess.run([support.CLUSTER, "check"], stdout=subprocess.PIPE, timeout=60)
    if p.returncode != 0:
        why = p.stdout.decode().strip() or "scripts/cluster check failed"
        with open(support.skip_file(), "w") as f:
            f.write(why + "\n")
        print("SKIP cluster: " + why, flush=True)
        return support.SKIP
    # What an interrupted run left is taken down first (the directory is this build's own).
    if os.path.exists(os.environ["QS3_CLUSTER_DIR"]):
        subprocess.run([support.CLUSTER, "stop"], timeout=300)
    env = dict(os.environ, QUORVANE_S3_SECRET_KEY=support.SECRET_KEY)
    return subprocess.run([support.CLUSTER, "start", "--access-key", support.ACCESS_KEY, "--backends",
                           str(BACKENDS), "--port", "0", "--server", server], env=env, timeout=300).returncode


def down():
    if os.path.exists(support.skip_file()):
        return support.SKIP
    return subprocess.run([support.CLUSTER, "stop"], timeout=300).returncode


def run_with(server, command):
    """up, the command, down: the command's status, 0 when the cluster cannot run here."""
    rc = up(server)
    if rc == support.SKIP:
        return 0
    if rc != 0:
        down()
        return rc
    try:
        rc = subprocess.run(command).returncode
    finally:
        rc = down() or rc
    return rc


def main(argv):
    if argv[:1] == ["up"] and len(argv) == 2:
        return up(argv[1])
    if argv == ["down"]:
        return down()
    if argv[:1] == ["with"] and len(argv) >= 4 and argv[2] == "--":
        return run_with(argv[1], argv[3:])
    print("usage: fixture.py up PATH/TO/quorvane-s3d | down | with PATH/TO/quorvane-s3d -- COMMAND...",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
