#!/usr/bin/python3
"""The soak driver through the test cluster's load balancer.

usage: soak.py SOAK_DRIVER --bucket NAME [--seconds S] [--clients N] [--keys N] [--kill]

Runs soak_driver against the load balancer with the cluster's storage root for
its checks on disk (answers, whole objects, acknowledged objects kept and
listed by paging, no temporary file, no open upload). With --kill, backend 2
is killed with SIGKILL a quarter into the run and started again at half-time:
the load balancer must route around it (at most one lost answer per client, in
flight at the kill), nothing acknowledged may be lost, only the killed
backend may leave temporary files (their names carry its process id), and
the restarted backend must serve again, directly and through the load
balancer.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import support


def file_calls(pid):
    """Read and write system calls of a process so far: a backend makes them on
    files (sockets are not counted), so they grow while it serves requests."""
    n = 0
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith(("syscr:", "syscw:")):
                n += int(line.split()[1])
    return n


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    driver, args = argv[0], argv[1:]
    seconds, clients, keys, kill, bucket = 15, 32, 48, False, None
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--kill":
            kill = True
            i += 1
            continue
        v = args[i + 1]
        if a == "--seconds":
            seconds = int(v)
        elif a == "--clients":
            clients = int(v)
        elif a == "--keys":
            keys = int(v)
        elif a == "--bucket":
            bucket = v
        else:
            print("soak.py: unknown option " + a, file=sys.stderr)
            return 2
        i += 2
    if not bucket:
        print("soak.py: --bucket NAME is needed", file=sys.stderr)
        return 2
    name = "soak with a backend killed" if kill else "soak"
    support.skip_if_unavailable(name)
    cluster = support.Cluster()
    victim = cluster.backends[1]
    killed = tempfile.NamedTemporaryFile(prefix="qs3-killed-", delete=False)
    killed.close()
    env = dict(os.environ, QS3_ACCESS_KEY=support.ACCESS_KEY, QS3_SECRET_KEY=support.SECRET_KEY)
    argv = [driver, "--endpoint", str(cluster.port), "--root", cluster.root, "--bucket", bucket,
            "--phase", "%d:%d" % (clients, seconds), "--keys", str(keys)]
    if kill:
        argv += ["--gateway-errors", str(clients), "--killed", killed.name]
    problems = []
    soak = None
    try:
        t0 = time.monotonic()
        soak = subprocess.Popen(argv, env=env)
        if kill:
            time.sleep(seconds / 4)
            pid = cluster.pid(victim)
            with open(killed.name, "w") as f:
                f.write("%d %d\n" % (time.time_ns(), pid))
            os.kill(pid, signal.SIGKILL)
            print("killed %r (pid %d) at %.1f s" % (victim, pid, support.elapsed(t0)), flush=True)
            time.sleep(max(0, seconds / 2 - support.elapsed(t0)))
            cluster.restart(victim)
            pid = cluster.pid(victim)
            r = support.request(victim.port, "HEAD", bucket + "-1")
            if r.status != 200:
                problems.append("the restarted %r answers HEAD of the bucket with %r" % (victim, r))
            calls = file_calls(pid)
            print("restarted %r (pid %d) at %.1f s" % (victim, pid, support.elapsed(t0)), flush=True)
        rc = soak.wait(timeout=seconds + 600)
        if kill:
            served = file_calls(pid) - calls
            print("the restarted %r made %d file reads and writes through the load balancer" % (victim, served))
            if served < 20:
                problems.append("the load balancer sent the restarted %r (next to) nothing" % victim)
    finally:
        if soak is not None and soak.poll() is None:
            soak.kill()
            soak.wait()
        os.unlink(killed.name)
    for p in problems:
        print("error: " + p)
    print("%s: %s" % (name, "passed" if rc == 0 and not problems else "FAILED"))
    return 1 if rc != 0 or problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
