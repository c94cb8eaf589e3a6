#!/usr/bin/python3
"""Scale-out rows: three backends through nginx on one GlusterFS volume
(scripts/cluster), one backend on that volume, and one backend on local disk,
under the same load (qs3_load, authentication on, UNSIGNED-PAYLOAD uploads);
then where the time of a backend on the volume goes (system calls per request,
counted and timed with strace). The table is saved under bench/results/.

  cluster.py [--build DIR] [--out DIR]

BENCH_QUICK=1 shortens every run; BENCH_CLUSTER_DURATION (seconds of each
4 KiB run, 5 / 2 quick) and BENCH_CLUSTER_BIG_COUNT (64 MiB transfers per run,
4 / 2 quick) set them one by one. Where the cluster cannot run (no root, FUSE
or glusterd), the rows are skipped with the reason.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import contenders as C  # noqa: E402

CLUSTER = os.path.join(C.TOP, "scripts", "cluster")
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
DURATION = float(os.environ.get("BENCH_CLUSTER_DURATION", 2 if QUICK else 5))
BIG_COUNT = int(os.environ.get("BENCH_CLUSTER_BIG_COUNT", 2 if QUICK else 4))
SMALL_KEYS = 200
CLIENTS = 32
# The system-call pass: requests of each kind, and clients, against one backend on the volume.
TRACE_REQUESTS = 300
TRACE_CLIENTS = 8

# System calls that go to the file system (on the volume: a round trip through FUSE to the brick).
FS_CALLS = {"openat", "open", "close", "read", "pread64", "write", "pwrite64", "fstat", "newfstatat", "statx",
            "lstat", "stat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat", "rmdir",
            "link", "linkat", "getdents64", "fsync", "fdatasync", "ftruncate", "fallocate", "copy_file_range",
            "sendfile", "splice", "lseek", "fcntl", "flock", "statfs", "fstatfs", "utimensat", "faccessat2",
            "access", "readlink", "fgetxattr", "getxattr", "openat2"}


def log(msg):
    sys.stderr.write("[bench cluster %s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


class Target:
    def __init__(self, name, port, root, bucket):
        self.name, self.port, self.root, self.bucket = name, port, root, bucket


def load(tools, target, args):
    argv = [tools, "--json", "--port", str(target.port), "--bucket", target.bucket, "--sign",
            "%s:%s" % (C.AUTH_ACCESS, C.AUTH_SECRET), "--payload", "unsigned", "--max-time", "300"] + args
    out = subprocess.run(argv, capture_output=True, text=True, timeout=400)
    try:
        r = json.loads(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"failed": (out.stderr or out.stdout or "no output").strip()[-300:]}
    if r.get("ok") != r.get("requests"):
        r["failed"] = "%d of %d failed: %s" % (r["requests"] - r["ok"], r["requests"], r.get("errors"))
    return r


ROWS = [
    # name, the load's arguments, metric
    ("PUT 4 KiB, %d clients" % CLIENTS,
     ["--op", "put", "--size", "4K", "--key-prefix", "s4k-", "--keys", str(SMALL_KEYS), "--concurrency", str(CLIENTS),
      "--duration", str(DURATION)], "req_per_s"),
    ("GET 4 KiB, %d clients" % CLIENTS,
     ["--op", "get", "--size", "4K", "--key-prefix", "s4k-", "--keys", str(SMALL_KEYS), "--concurrency", str(CLIENTS),
      "--duration", str(DURATION)], "req_per_s"),
    ("PUT 64 MiB, 1 client", ["--op", "put", "--size", "64M", "--key", "big", "--count", str(BIG_COUNT)], "mib_per_s"),
    ("GET 64 MiB, 1 client", ["--op", "get", "--size", "64M", "--key", "big", "--count", str(BIG_COUNT)], "mib_per_s"),
]


def cell(r, metric):
    if "failed" in r and not r.get("ok"):
        return "failed"
    unit = "req/s" if metric == "req_per_s" else "MiB/s"
    rate = r["ok"] / r["seconds"] if metric == "req_per_s" else r[metric]
    text = "%.0f %s (p50 %.1f ms, p99 %.1f ms)" % (rate, unit, r["latency_ms"]["p50"], r["latency_ms"]["p99"])
    if "failed" in r:
        text += ", %d of %d failed" % (r["requests"] - r["ok"], r["requests"])
    return text


def ratio(a, b, metric):
    if "failed" in a or "failed" in b or not b.get(metric):
        return "n/a"
    return "%.2f" % (a[metric] / b[metric])


def strace_pass(tools, target, pid):
    """System calls per request of one backend, by kind of request."""
    out = []
    for op in ("put", "get"):
        summary = tempfile.NamedTemporaryFile(prefix="qs3-strace-", delete=False)
        summary.close()
        tracer = subprocess.Popen(["strace", "-f", "-c", "-w", "-o", summary.name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        r = load(tools, target, ["--op", op, "--size", "4K", "--key-prefix", "s4k-", "--keys", str(SMALL_KEYS),
                                 "--concurrency", str(TRACE_CLIENTS), "--count", str(TRACE_REQUESTS)])
        tracer.terminate()
        tracer.wait(timeout=30)
        with open(summary.name) as f:
            text = f.read()
        os.unlink(summary.name)
        calls = {}
        for line in text.splitlines():
            m = re.match(r"\s*([\d.]+)\s+([\d.]+)\s+(\d+)\s+(\d+)\s+(?:(\d+)\s+)?(\w+)\s*$", line)
            if m and m.group(6) != "total":
                calls[m.group(6)] = (int(m.group(4)), float(m.group(2)))
        n = max(1, r.get("ok", 0))
        fs = {k: v for k, v in calls.items() if k in FS_CALLS}
        fs_calls = sum(v[0] for v in fs.values()) / n
        fs_ms = sum(v[1] for v in fs.values()) * 1000 / n
        top = sorted(fs.items(), key=lambda kv: -kv[1][1])[:8]
        out.append("%s 4 KiB: %.1f file-system calls per request, %.2f ms of their wall time per request; "
                   "the costliest: %s" % (op.upper(), fs_calls, fs_ms,
                                          ", ".join("%s %.1f/req %.2f ms/req" % (k, c / n, s * 1000 / n)
                                                    for k, (c, s) in top)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(C.TOP, "build"))
    ap.add_argument("--out", default=os.path.join(C.BENCH, "results"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tools = os.path.join(build, "bench", "qs3_load")
    server = os.path.join(build, "quorvane-s3d")
    for p in (tools, server):
        if not os.access(p, os.X_OK):
            raise SystemExit("cluster: %s is missing; build with QS3_BENCH=ON (make build)" % p)
    why = subprocess.run([CLUSTER, "check"], capture_output=True, text=True).stdout.strip()
    if why:
        print("cluster rows skipped: %s" % why)
        return 0

    env = dict(os.environ, QS3_CLUSTER_DIR=os.path.join(build, "cluster-bench"), QUORVANE_S3_SECRET_KEY=C.AUTH_SECRET)
    base = tempfile.mkdtemp(prefix="qs3-bench-cluster-")
    local = None
    started = False
    results, notes = {}, []
    try:
        log("starting the cluster")
        p = subprocess.run([CLUSTER, "start", "--access-key", C.AUTH_ACCESS, "--backends", "3", "--port", "0",
                            "--server", server], env=env, capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            raise SystemExit("cluster: scripts/cluster start failed: %s" % p.stderr.strip())
        started = True
        lines = p.stdout.split("\n")
        lb_port = int(lines[0].split(":")[-1])
        backends = [(int(l.split()[1].split(":")[-1]), l.split()[2]) for l in lines if l.startswith("backend ")]
        with open(os.path.join(env["QS3_CLUSTER_DIR"], "run", "backend-1.pid")) as f:
            pid = int(f.read())
        local = C.start_ours(base, build, auth=True)
        targets = [Target("3 backends via nginx", lb_port, backends[0][1], "bench-lb"),
                   Target("1 backend on the volume", backends[0][0], backends[0][1], "bench-one"),
                   Target("1 backend on local disk", local.port, local.root, "bench")]
        for t in targets:
            os.makedirs(os.path.join(t.root, t.bucket), exist_ok=True)
            # every key the GET rows read, whatever the PUT row gets through
            r = load(tools, t, ["--op", "put", "--size", "4K", "--key-prefix", "s4k-", "--keys", str(SMALL_KEYS),
                                "--count", str(SMALL_KEYS), "--concurrency", "8"])
            if "failed" in r:
                notes.append("%s: preparing the 4 KiB objects: %s" % (t.name, r["failed"]))
        for name, args, metric in ROWS:
            for t in targets:
                log("%s: %s" % (name, t.name))
                results[(name, t.name)] = load(tools, t, args)
                if "failed" in results[(name, t.name)]:
                    notes.append("%s, %s: %s" % (name, t.name, results[(name, t.name)]["failed"]))
        trace = strace_pass(tools, targets[1], pid) if shutil.which("strace") else ["strace is not installed"]
    finally:
        if local:
            local.stop()
        shutil.rmtree(base, ignore_errors=True)
        if started:
            subprocess.run([CLUSTER, "stop"], env=env, capture_output=True, timeout=300)

    names = [t.name for t in targets]
    head = ["row"] + names + ["nginx/one", "nginx/local", "one/local"]
    table = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, _, metric in ROWS:
        rs = [results[(name, n)] for n in names]
        table.append("| " + " | ".join([name] + [cell(r, metric) for r in rs] +
                                      [ratio(rs[0], rs[1], metric), ratio(rs[0], rs[2], metric),
                                       ratio(rs[1], rs[2], metric)]) + " |")
    text = "\n".join(
        ["# Scale-out rows, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "",
         "GlusterFS %s, one brick on local disk, three FUSE mounts with the coherent options of "
         "scripts/cluster; nginx round robin; authentication on, UNSIGNED-PAYLOAD uploads; %g s per 4 KiB run, "
         "%d transfers per 64 MiB run. Ratios are rates, above 1 when the first is faster." %
         (gluster_version(), DURATION, BIG_COUNT), ""] + table + ["", "Where the time of a backend on the volume goes "
                                                                  "(strace -f -c -w, %d requests, %d clients):" %
                                                                  (TRACE_REQUESTS, TRACE_CLIENTS), ""] +
        ["- " + t for t in trace] + ([""] + ["Note: " + n for n in notes] if notes else []))
    print(text)
    os.makedirs(a.out, exist_ok=True)
    path = os.path.join(a.out, datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S") + "-cluster.md")
    with open(path, "w") as f:
        f.write(text + "\n")
    log("saved %s" % path)
    return 0


def gluster_version():
    try:
        return subprocess.run(["glusterfs", "--version"], capture_output=True, text=True).stdout.split()[1]
    except (OSError, IndexError):
        return "?"


if __name__ == "__main__":
    sys.exit(main())
