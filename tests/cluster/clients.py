#!/usr/bin/python3
"""The real-client suite (tests/clients/run.py) through the test cluster's load balancer."""
import os
import subprocess
import sys

import support


def main():
    support.skip_if_unavailable("clients through the load balancer")
    cluster = support.Cluster()
    env = dict(os.environ, QS3_ACCESS_KEY=support.ACCESS_KEY, QS3_SECRET_KEY=support.SECRET_KEY)
    argv = ["/usr/bin/python3", os.path.join(support.TOP, "tests", "clients", "run.py"),
            "--endpoint", "http://127.0.0.1:%d" % cluster.port] + sys.argv[1:]
    return subprocess.run(argv, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
