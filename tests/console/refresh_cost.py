#!/usr/bin/python3
"""What one refresh of the console costs over a large storage root (a measurement, not a test).

usage: refresh_cost.py PATH/TO/quorvane-s3d [--objects 100000] [--buckets 400] [--rounds 5]

Writes OBJECTS objects of 100 bytes straight into a fresh root (root/bucket/dir/key, no
sidecars, so their ETags come from the bytes), spread evenly over BUCKETS buckets, starts
quorvane-s3d on it with its console, and times, as a page asks for them: a statistics
reading (the report's own time and the answer's), the bucket table and one bucket's objects
(both rebuilt, as on opening the page or pressing Refresh), and a poll between readings,
which reads no report. Prints the median and the largest of each over ROUNDS rounds.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill(root, objects, buckets):
    per = objects // buckets
    body = b"x" * 100
    for b in range(buckets):
        for i in range(per):
            d = os.path.join(root, "b%04d" % b, "d%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "o%06d" % i), "wb") as f:
                f.write(body)
    return per * buckets


def timed_get(url):
    t0 = time.monotonic()
    with urllib.request.urlopen(url, timeout=600) as r:
        body = r.read()
    return (time.monotonic() - t0) * 1000.0, body


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("qs3d")
    ap.add_argument("--objects", type=int, default=100000)
    ap.add_argument("--buckets", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    base = tempfile.mkdtemp(prefix="qs3-console-cost-")
    root = os.path.join(base, "data")
    os.makedirs(root)
    proc = None
    try:
        t0 = time.monotonic()
        n = fill(root, a.objects, a.buckets)
        print("root: %d objects in %d buckets, written in %.0f s" % (n, a.buckets, time.monotonic() - t0))
        port = free_port()
        env = dict(os.environ)
        env.pop("QUORVANE_S3_SECRET_KEY", None)
        proc = subprocess.Popen([a.qs3d, "--port", str(port), "--root", root, "--console", "127.0.0.1:0"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        url = None
        while url is None:
            line = proc.stdout.readline()
            if not line:
                sys.exit("quorvane-s3d ended before printing the console's address")
            if line.startswith("console: "):
                url = line.split()[1]
        first = None
        rows = {"statistics reading (report)": [], "statistics reading (answer)": [], "poll between readings": [],
                "bucket table rebuilt": [], "one bucket's objects rebuilt": []}
        for r in range(a.rounds + 1):
            ms, body = timed_get(url + "api/stats")
            doc = json.loads(body)
            ms_poll, _ = timed_get(url + "api/stats")
            ms_b, _ = timed_get(url + "api/buckets?refresh=1")
            ms_o, _ = timed_get(url + "api/bucket/b0000?refresh=1")
            if r == 0:
                first = (doc["report_ms"], ms_b)
                continue  # the first walk also fills the file system's and the digests' caches
            rows["statistics reading (report)"].append(doc["report_ms"])
            rows["statistics reading (answer)"].append(ms)
            rows["poll between readings"].append(ms_poll)
            rows["bucket table rebuilt"].append(ms_b)
            rows["one bucket's objects rebuilt"].append(ms_o)
            time.sleep(max(1.0, doc["interval_ms"] / 1000.0))
        print("first round (cold): statistics report %d ms, bucket table %.0f ms" % first)
        print("reading interval the console chose: %d ms" % doc["interval_ms"])
        print("%-32s %10s %10s" % ("", "median ms", "max ms"))
        for k, v in rows.items():
            print("%-32s %10.1f %10.1f" % (k, statistics.median(v), max(v)))
    finally:
        if proc:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
