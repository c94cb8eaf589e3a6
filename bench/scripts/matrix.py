#!/usr/bin/python3
"""Runs the benchmark matrix: our server, nginx and s3rver side by side, the
contenders interleaved row by row, and prints one table with ratio columns.
The table is saved under bench/results/ with a description of the machine.

  matrix.py [--build DIR] [--out DIR]      the matrix (BENCH_QUICK=1: about a minute)
  matrix.py --limits [--build DIR]         only the per-core limits of this machine

Sizes, counts and durations come from BENCH_* environment variables (see bench/README.md).
"""
import argparse
import datetime
import http.client
import itertools
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import contenders as C  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
MIB = 1 << 20


def knob(name, full, quick):
    v = os.environ.get(name)
    if v is None:
        return quick if QUICK else full
    return type(full)(v)


CFG = {
    "duration": knob("BENCH_DURATION", 4.0, 1.0),          # seconds of each timed small-object run
    "rounds": knob("BENCH_ROUNDS", 2, 1),                  # interleaved rounds; the best is kept
    "s3rver_duration": knob("BENCH_S3RVER_DURATION", 3.0, 1.0),
    "big_size_mib": knob("BENCH_BIG_MIB", 256, 256),
    "big_get_count": knob("BENCH_BIG_GET_COUNT", 6, 2),
    "put64_count": knob("BENCH_PUT64_COUNT", 6, 2),
    "list_small": knob("BENCH_LIST_SMALL", 1000, 1000),
    "list_big": knob("BENCH_LIST_BIG", 100000, 20000),
    "list_gib": knob("BENCH_LIST_GIB", 10, 2),
    "list_count": knob("BENCH_LIST_COUNT", 20, 5),
    "list_1m_objects": knob("BENCH_LIST_1M_OBJECTS", 1000, 200),
    "mpu_parts": knob("BENCH_MPU_PARTS", 100, 12),
    "mpu_concurrency": knob("BENCH_MPU_CONCURRENCY", 4, 4),
    "copy_count": knob("BENCH_COPY_COUNT", 3, 1),
    "rss_uploads": knob("BENCH_RSS_UPLOADS", 32, 32),
    "rss_size_mib": knob("BENCH_RSS_MIB", 256, 32),
    "run_max_s": knob("BENCH_RUN_MAX", 120.0, 60.0),        # hard bound on any one load run
}


def log(msg):
    sys.stderr.write("[bench %s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


# ---------------------------------------------------------------- machine and limits

def machine_description():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = "%.1f GiB" % (int(line.split()[1]) / (1 << 20))
                    break
    except OSError:
        pass
    flags = ""
    try:
        with open("/proc/cpuinfo") as f:
            txt = f.read()
        flags = " ".join(x for x in ("sha_ni", "avx2", "avx512f", "pclmulqdq") if re.search(r"\b%s\b" % x, txt))
    except OSError:
        pass

    def version(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (out.stdout + out.stderr).strip().splitlines()[0]
        except (OSError, subprocess.SubprocessError, IndexError):
            return "missing"

    return {
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "cpu flags": flags,
        "memory": mem,
        "kernel": platform.release(),
        "nginx": version(["nginx", "-v"]),
        "node": version(["node", "--version"]),
        "s3rver": C.s3rver_version() or "missing",
        "openssl": version(["openssl", "version"]),
    }


def openssl_mib_s(alg, seconds=1):
    try:
        out = subprocess.run(["openssl", "speed", "-evp", alg, "-bytes", "16384", "-seconds", str(seconds)],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines()[::-1]:
        m = re.match(r"^%s\s+([0-9.]+)k\s*$" % re.escape(alg), line.strip())
        if m:
            return float(m.group(1)) * 1000.0 / MIB
    return None


class Tools:
    def __init__(self, build):
        self.build = build
        self.load = os.path.join(build, "bench", "qs3_load")
        self.hashbench = os.path.join(build, "bench", "qs3_hashbench")
        for p in (self.load, self.hashbench):
            if not os.access(p, os.X_OK):
                raise SystemExit("matrix: %s is missing; build with QS3_BENCH=ON (make build)" % p)

    def run(self, port, args, sign=None, timeout=None):
        argv = [self.load, "--json", "--max-time", str(CFG["run_max_s"])] + (["--port", str(port)] if port else [])
        argv += args
        if sign:
            argv += ["--sign", sign]
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout or CFG["run_max_s"] + 60)
        except subprocess.TimeoutExpired:
            return {"failed": "timed out"}
        try:
            return json.loads(out.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"failed": (out.stderr or out.stdout or "no output").strip()[-300:]}

    def hashes(self):
        try:
            out = subprocess.run([self.hashbench, "--json", "--seconds", "1"], capture_output=True, text=True,
                                 timeout=60)
            return json.loads(out.stdout)
        except (OSError, subprocess.SubprocessError, ValueError):
            return {}


def measure_limits(tools, nginx):
    lim = {}
    h = tools.hashes()
    lim["md5_ours"] = h.get("md5_mib_s")
    lim["sha256_ours"] = h.get("sha256_mib_s")
    lim["crc32_ours"] = h.get("crc32_mib_s")
    lim["md5_openssl"] = openssl_mib_s("md5")
    lim["sha256_openssl"] = openssl_mib_s("sha256")
    md5 = max(x for x in (lim["md5_ours"], lim["md5_openssl"], 1e-9) if x)
    sha = max(x for x in (lim["sha256_ours"], lim["sha256_openssl"], 1e-9) if x)
    lim["md5_best"] = md5
    lim["md5_plus_sha256"] = 1.0 / (1.0 / md5 + 1.0 / sha)
    st = tools.run(None, ["--op", "stream", "--duration", "2"])
    lim["loopback_stream"] = st.get("mib_per_s")
    if nginx:
        for c in (1, 32):
            r = tools.run(nginx.port, ["--op", "connect", "--concurrency", str(c), "--duration", "2"])
            lim["connect_rate_%d" % c] = r.get("req_per_s")
    return lim


def time_cp(directory, size):
    """Best of two `cp` runs of a size-byte file within one directory (same disk)."""
    src = os.path.join(directory, ".cp-src")
    chunk = os.urandom(MIB)
    with open(src, "wb") as f:
        for _ in range(size // MIB):
            f.write(chunk)
    best = None
    for i in range(2):
        dst = os.path.join(directory, ".cp-dst%d" % i)
        t0 = time.monotonic()
        subprocess.run(["cp", src, dst], check=True, timeout=300)
        el = time.monotonic() - t0
        best = el if best is None else min(best, el)
        os.unlink(dst)
    os.unlink(src)
    return best


# ---------------------------------------------------------------- contenders and fixtures

class Entry:
    """A started contender and how the load generator talks to it."""

    def __init__(self, contender, sign=None):
        self.c, self.sign = contender, sign

    @property
    def port(self):
        return self.c.port


def http_put_bucket(port, bucket):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("PUT", "/" + bucket, body=b"", headers={"Content-Length": "0"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def make_bucket(name, entry, bucket):
    if name in ("ours", "ours-auth", "nginx"):
        os.makedirs(os.path.join(entry.c.root, bucket), exist_ok=True)
    else:
        st = http_put_bucket(entry.port, bucket)
        if st not in (200, 409):
            raise RuntimeError("%s: CreateBucket %s answered %d" % (name, bucket, st))


def write_files(directory, names, size, sparse=False):
    body = b"x" * size
    made = set()
    for n in names:
        p = os.path.join(directory, n)
        d = os.path.dirname(p)
        if d not in made:
            os.makedirs(d, exist_ok=True)
            made.add(d)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if sparse:
                os.ftruncate(fd, size)
            else:
                os.write(fd, body)
        finally:
            os.close(fd)


def list_fixtures(root):
    """The listing buckets of our server, written straight into its layout
    (root/bucket/key, no sidecars: the ETags come from the bytes)."""
    small = CFG["list_small"]
    big = CFG["list_big"]
    t0 = time.monotonic()
    write_files(os.path.join(root, "list-small"), ["o%06d" % i for i in range(small)], 100)
    write_files(os.path.join(root, "list-big"), ["o%06d" % i for i in range(big)], 100)
    g = os.path.join(root, "list-gib")
    write_files(g, ["small/s%06d" % i for i in range(1000)], 100)
    nbig = max(big - 1000, 1)
    write_files(g, ["big/b%06d" % i for i in range(nbig)], (CFG["list_gib"] << 30) // nbig, sparse=True)
    write_files(os.path.join(root, "list-mib"), ["m%06d" % i for i in range(CFG["list_1m_objects"])], MIB,
                sparse=True)
    log("listing fixtures written in %.1f s" % (time.monotonic() - t0))


# ---------------------------------------------------------------- the matrix

SMALL_KEYS = 100
MID_KEYS = 32
# The rows held against the design limit run these contenders.
DESIGN_NAMES = ("ours", "nginx", "s3rver", "limit", "limit-own")


def device_discards(path):
    """(discards completed, ms spent on them) of the disk holding path, or None."""
    try:
        dev = os.stat(path).st_dev
        with open("/sys/dev/block/%d:%d/stat" % (os.major(dev), os.minor(dev))) as f:
            fields = f.read().split()
        return int(fields[11]), int(fields[14])
    except (OSError, ValueError, IndexError):
        return None


class Row:
    def __init__(self, title, metric, unit, values, better="high", limit=None, target=None, met=None, notes=None):
        self.title, self.metric, self.unit, self.values = title, metric, unit, values
        self.better, self.limit, self.target, self.met, self.notes = better, limit, target, met, notes or []


def pick(results, metric, better):
    good = [r for r in results if "failed" not in r and r.get("ok", 0) > 0]
    if not good:
        return None, (results[0] if results else {"failed": "not run"})

    def val(r):
        if metric == "p50":
            return r["latency_ms"]["p50"]
        return r[metric]

    best = (max if better == "high" else min)(good, key=val)
    return val(best), best


def error_note(name, r):
    if "failed" in r:
        return "%s: %s" % (name, r["failed"])
    errs = r.get("errors") or {}
    if errs:
        return "%s: %d of %d failed (%s)" % (name, sum(errs.values()), r.get("requests", 0),
                                           ", ".join("%s %d" % kv for kv in sorted(errs.items())))
    return None


class Matrix:
    def __init__(self, tools, base):
        self.tools, self.base = tools, base
        self.entries = {}
        self.rows = []
        self.limits = {}
        self.notes = []
        self.row_index = 0
        self.run_discards = {}

    # -- setup
    def start_all(self):
        for name in ("ours", "ours-auth", "nginx", "s3rver", "limit", "limit-own"):
            try:
                c = C.start(name, self.base, self.tools.build)
            except (RuntimeError, OSError) as e:
                self.notes.append("%s did not start: %s" % (name, str(e)[:200]))
                log("%s did not start: %s" % (name, e))
                continue
            sign = {"ours-auth": C.AUTH_ACCESS + ":" + C.AUTH_SECRET, "s3rver": "S3RVER:S3RVER"}.get(name)
            self.entries[name] = Entry(c, sign)
            log("%s pid %d port %d root %s" % (name, c.pid, c.port, c.root))

    def stop_all(self):
        for e in self.entries.values():
            e.c.stop()
        self.entries = {}

    def load(self, name, args, signed=False):
        e = self.entries[name]
        return self.tools.run(e.port, args, sign=e.sign if signed else None)

    def prepare(self):
        big = "%dM" % CFG["big_size_mib"]
        for name in ("ours", "nginx", "s3rver"):
            if name not in self.entries:
                continue
            make_bucket(name, self.entries[name], "bench")
            for args in (["--key-prefix", "s4k-", "--keys", str(SMALL_KEYS), "--count", str(SMALL_KEYS), "--size",
                          "4K", "--concurrency", "4"],
                         ["--key-prefix", "m1-", "--keys", str(MID_KEYS), "--count", str(MID_KEYS), "--size", "1M",
                          "--concurrency", "4"],
                         ["--key", "big", "--count", "1", "--size", big]):
                r = self.load(name, ["--op", "put"] + args)
                if "failed" in r or r.get("ok") != r.get("requests"):
                    self.notes.append("%s: preparing objects: %s" % (name, error_note(name, r)))
        if "ours-auth" in self.entries:
            make_bucket("ours-auth", self.entries["ours-auth"], "bench")
        if "s3rver" in self.entries:
            make_bucket("s3rver", self.entries["s3rver"], "list-small")
            r = self.load("s3rver", ["--op", "put", "--bucket", "list-small", "--key-prefix", "o", "--keys",
                                     str(CFG["list_small"]), "--count", str(CFG["list_small"]), "--size", "100",
                                     "--concurrency", "8"])
            if r.get("ok") != CFG["list_small"]:
                self.notes.append("s3rver: listing bucket incomplete: %s" % error_note("s3rver", r))
        if "ours" in self.entries:
            list_fixtures(self.entries["ours"].c.root)

    # -- running
    def interleaved(self, names, args_for, metric, better, rounds=None, signed=("ours-auth",), sync_first=False):
        names = [n for n in names if n in self.entries]
        rounds = rounds or CFG["rounds"]
        results = {n: [] for n in names}
        # Discards the data disk completed during each contender's runs (the
        # whole disk: other processes' deletes count too).
        self.run_discards = {n: [0, 0] for n in names}
        for rnd in range(rounds):
            k = (self.row_index + rnd) % max(len(names), 1)
            for n in names[k:] + names[:k]:
                if sync_first:
                    # Each contender starts with nothing left to write back from the one before.
                    os.sync()
                before = device_discards(self.base)
                results[n].append(self.load(n, args_for(n), signed=n in signed))
                after = device_discards(self.base)
                if before and after:
                    self.run_discards[n][0] += after[0] - before[0]
                    self.run_discards[n][1] += after[1] - before[1]
        self.row_index += 1
        values, notes = {}, []
        for n, rs in results.items():
            v, r = pick(rs, metric, better)
            values[n] = v
            note = error_note(n, r)
            if note:
                notes.append(note)
        return values, notes

    def timed_row(self, title, op_args, metric, unit, names=("ours", "nginx", "s3rver"), limit=None,
                  target=None, check=None, rounds=None, better="high", signed=("ours-auth",), sync_first=False):
        def args_for(n):
            a = list(op_args(n) if callable(op_args) else op_args)
            if "--count" not in a:
                a += ["--duration", str(CFG["s3rver_duration"] if n == "s3rver" else CFG["duration"])]
            return a

        log("row: " + title)
        values, notes = self.interleaved(list(names), args_for, metric, better, rounds, signed, sync_first)
        row = Row(title, metric, unit, values, better=better, limit=limit, target=target, notes=notes)
        if check:
            row.met = check(values)
        self.rows.append(row)
        return row

    def run(self):
        L = self.limits
        dur_small = ["--size", "4K", "--key-prefix", "s4k-", "--keys", str(SMALL_KEYS)]

        def ratio(a, b):
            return a / b if a and b else None

        def vs_nginx(min_nginx=None, min_s3rver=None):
            def f(v):
                ok = True
                if min_nginx is not None:
                    r = ratio(v.get("ours"), v.get("nginx"))
                    ok = ok and r is not None and r >= min_nginx
                if min_s3rver is not None:
                    r = ratio(v.get("ours"), v.get("s3rver"))
                    ok = ok and r is not None and r >= min_s3rver
                return ok
            return f

        conn = L.get("connect_rate_32")

        def design_row(title, args):
            # The bare server of the connection design runs in the same rounds,
            # one more than the other rows, as ours and it differ by little;
            # its rate is the limit and the target.
            row = self.timed_row(title, args, "req_per_s", "req/s", names=DESIGN_NAMES, rounds=CFG["rounds"] + 1)
            lim, own, ours = (row.values.get(n) for n in ("limit", "limit-own", "ours"))
            row.limit = (lim, "design limit")
            row.target = ">= 1.0x design limit"
            row.met = ours / lim >= 1.0 if lim and ours else None
            if own:
                row.notes.append("design limit with server-owned stacks (--own-stacks): %.0f req/s; ours %.2fx of it"
                                 % (own, ours / own if ours else 0.0))
            if lim and row.values.get("nginx"):
                row.notes.append("nginx serves many connections per thread; the design limit is %.2fx nginx"
                                 % (lim / row.values["nginx"]))
            if conn:
                row.notes.append("nginx connection rate (connect, 404, close), 32 clients: %.0f/s" % conn)
            return row

        for c in (1, 8):
            self.timed_row("GET 4 KiB, %d client%s" % (c, "" if c == 1 else "s"),
                           ["--op", "get", "--concurrency", str(c)] + dur_small, "req_per_s", "req/s")
        row = design_row("GET 4 KiB, 32 clients", ["--op", "get", "--concurrency", "32"] + dur_small)
        s3 = row.values.get("s3rver")
        if row.values.get("ours") and s3:
            row.notes.append("ours/s3rver %.1f (>= 10 wanted)" % (row.values["ours"] / s3))
        self.timed_row("GET 1 MiB, 8 clients", ["--op", "get", "--concurrency", "8", "--size", "1M", "--key-prefix",
                                                "m1-", "--keys", str(MID_KEYS)], "mib_per_s", "MiB/s")
        self.timed_row("GET %d MiB, 1 client" % CFG["big_size_mib"],
                       ["--op", "get", "--key", "big", "--count", str(CFG["big_get_count"])], "mib_per_s", "MiB/s",
                       limit=(L.get("loopback_stream"), "loopback stream"), target=">= 0.9x nginx",
                       check=vs_nginx(0.9), rounds=1)
        design_row("HEAD 4 KiB, 32 clients", ["--op", "head", "--concurrency", "32"] + dur_small)
        # Every PUT creates a new object: a key is never written twice, so no
        # run pays for freeing (and, with discard, trimming) a replaced file,
        # which nginx does inside its request and ours after its answer. Each
        # contender's run starts from a sync, so none writes back what the
        # rows and contenders before it left.
        runs = itertools.count(1)
        for c in (8, 32):
            extra = dict(target=">= 0.6x nginx", check=vs_nginx(0.6)) if c == 32 else {}
            row = self.timed_row("PUT 4 KiB, %d clients" % c,
                                 lambda n, c=c: ["--op", "put", "--concurrency", str(c), "--size", "4K",
                                                 "--key-prefix", "w4k-%d-" % next(runs), "--keys", "1000000000"],
                                 "req_per_s", "req/s", sync_first=True, **extra)
            row.notes.append("new objects only (a fresh key for every request), each run from a sync; discards "
                             "the data disk completed during the runs: " +
                             ", ".join("%s %d (%d ms)" % (n, d[0], d[1]) for n, d in self.run_discards.items()))
            if c == 32:
                row.notes.append("ours writes the object and its sidecar, nginx one file")
        for mode, lim, lim_name, need in (("unsigned", L.get("md5_best"), "MD5, one core", 0.85),
                                          ("hex", L.get("md5_plus_sha256"), "1/(1/MD5+1/SHA-256)", 0.85)):
            title = "PUT 64 MiB, 1 client, %s" % ("UNSIGNED-PAYLOAD" if mode == "unsigned" else "signed payload")

            def chk(v, lim=lim, need=need):
                r = ratio(v.get("ours-auth"), lim)
                return r is not None and r >= need
            row = self.timed_row(title, ["--op", "put", "--size", "64M", "--key-prefix", "p64-", "--keys", "1",
                                         "--count", str(CFG["put64_count"]), "--payload", mode],
                                 "mib_per_s", "MiB/s", names=("ours-auth", "nginx", "s3rver"),
                                 limit=(lim, lim_name), target=">= %.2fx %s" % (need, lim_name), check=chk, rounds=2,
                                 signed=("ours-auth", "s3rver"), sync_first=True)
            row.values["ours"] = row.values.pop("ours-auth", None)
            row.notes.append("ours with authentication on (SigV4 header signing); nginx: plain WebDAV PUT")
        self.list_rows()
        self.mpu_rows()
        self.copy_row()
        self.rss_row()

    def list_rows(self):
        if "ours" not in self.entries:
            return
        n = CFG["list_count"]
        base_args = ["--op", "list", "--max-keys", "1000", "--count", str(n)]
        p50 = {}
        specs = (("list-small", "", "LIST 1000 of %d small objects" % CFG["list_small"], ("ours", "s3rver")),
                 ("list-big", "", "LIST 1000 of %d small objects" % CFG["list_big"], ("ours",)),
                 ("list-gib", "small/", "LIST 1000 by prefix, %d objects holding %d GiB" %
                  (CFG["list_big"], CFG["list_gib"]), ("ours",)))
        for bucket, prefix, title, names in specs:
            log("row: " + title)
            args = base_args + ["--bucket", bucket] + (["--prefix", prefix] if prefix else [])
            values, notes = self.interleaved(list(names), lambda _n: args, "p50", "low", rounds=1)
            row = Row(title, "p50", "ms p50", values, better="low", notes=notes)
            p50[bucket] = values.get("ours")
            self.rows.append(row)
        ref = p50.get("list-small")
        for row, bucket in zip(self.rows[-3:], ("list-small", "list-big", "list-gib")):
            v = p50.get(bucket)
            row.target = "p50 < 100 ms" + ("" if bucket == "list-small" else ", <= 1.5x the 1000-object bucket")
            row.met = v is not None and v < 100 and (bucket == "list-small" or (ref and v <= 1.5 * ref + 1.0))
            if bucket != "list-small" and ref and v:
                row.notes.append("p50 %.2f ms against %.2f ms for the 1000-object bucket" % (v, ref))
        for s in specs[1:]:
            self.rows[-3 + specs.index(s)].notes.append("nginx and s3rver: not measured (on-disk fixture in our layout)")
        self.rows[-3].notes.append("nginx: no S3 listing")

        log("row: LIST of 1 MiB objects, twice")
        args = ["--op", "list", "--max-keys", "1000", "--count", "1", "--bucket", "list-mib"]
        first = self.load("ours", args)
        second = self.load("ours", args)
        f = first.get("latency_ms", {}).get("max") if "failed" not in first else None
        s = second.get("latency_ms", {}).get("max") if "failed" not in second else None
        count = CFG["list_1m_objects"]
        r1 = Row("LIST %d objects of 1 MiB, first" % count, "ms", "ms", {"ours": f}, better="low",
                 notes=[x for x in (error_note("ours", first),) if x])
        r2 = Row("LIST %d objects of 1 MiB, second (digest cache)" % count, "ms", "ms", {"ours": s}, better="low",
                 target=">= 20x faster than the first", met=bool(f and s and f / s >= 20),
                 notes=[x for x in (error_note("ours", second),) if x])
        if f and s:
            r2.notes.append("second is %.1fx faster than the first" % (f / s))
        self.rows += [r1, r2]

    def mpu_rows(self):
        parts = CFG["mpu_parts"]
        names = [n for n in ("ours", "s3rver") if n in self.entries]
        log("row: multipart %d x 8 MiB" % parts)
        args = ["--op", "mpu", "--parts", str(parts), "--part-size", "8M", "--concurrency",
                str(CFG["mpu_concurrency"]), "--count", "1", "--key", "mpu-object"]
        up, done, notes = {}, {}, []
        k = self.row_index % max(len(names), 1)
        self.row_index += 1
        # cp is timed right before our upload, from the same clean start: the
        # rows and contenders before leave gigabytes to be written back, which
        # slow any writer.
        cp_here = None
        for n in names[k:] + names[:k]:
            os.sync()
            if n == "ours":
                cp_here = time_cp(self.entries["ours"].c.root, parts * 8 * MIB)
                os.sync()
            r = self.load(n, args, signed=n == "s3rver")
            note = error_note(n, r) or (error_note(n + " complete", r["complete"]) if "complete" in r else None)
            if note:
                notes.append(note)
            if "failed" in r:
                continue
            up[n] = r.get("mib_per_s") if r.get("ok") == parts else None
            c = r.get("complete", {})
            done[n] = c["latency_ms"]["max"] / 1000.0 if c.get("ok") else None
        cp = self.limits.get("cp_mpu")
        done_notes = ["nginx: no multipart"]
        if cp_here:
            done_notes.append("cp of %d MiB: %.2f s next to this row, %.2f s at the start of the run; the ratio uses "
                         "the one next to this row" % (parts * 8, cp_here, cp or 0.0))
            cp = cp_here
        self.rows.append(Row("multipart: upload %d x 8 MiB, %d clients" % (parts, CFG["mpu_concurrency"]),
                             "mib_per_s", "MiB/s", up, notes=notes))
        self.rows.append(Row("multipart: complete %d x 8 MiB" % parts, "s", "s", done, better="low",
                             limit=(cp, "cp of %d MiB" % (parts * 8)), target=">= 0.8x cp",
                             met=bool(cp and done.get("ours") and cp / done["ours"] >= 0.8),
                             notes=done_notes))
        for n in names:
            shutil.rmtree(os.path.join(self.entries[n].c.root, "bench", "mpu-object"), ignore_errors=True)

    def copy_row(self):
        size = CFG["big_size_mib"]
        log("row: CopyObject %d MiB" % size)
        args = ["--op", "copy", "--copy-source", "big", "--size", "%dM" % size, "--key", "big",
                "--count", str(CFG["copy_count"])]
        values, notes = self.interleaved(["ours", "s3rver"], lambda _n: args, "p50", "low", rounds=1)
        values = {k: (v / 1000.0 if v else None) for k, v in values.items()}
        cp = self.limits.get("cp_big")
        self.rows.append(Row("CopyObject %d MiB" % size, "s", "s", values, better="low",
                             limit=(cp, "cp of %d MiB" % size), notes=notes + ["nginx: no S3 copy"]))

    def rss_row(self):
        n, size = CFG["rss_uploads"], CFG["rss_size_mib"]
        title = "peak RSS, %d concurrent %d MiB uploads" % (n, size)
        log("row: " + title)
        try:
            c = C.start("ours", self.base, self.tools.build)
        except (RuntimeError, OSError) as e:
            self.rows.append(Row(title, "MiB", "MiB above idle", {}, notes=["ours did not start: %s" % e]))
            return
        try:
            make_bucket("ours", Entry(c), "bench")
            warm = self.tools.run(c.port, ["--op", "put", "--key", "warm", "--size", "4K", "--count", "4"])
            idle = read_status_kib(c.pid).get("VmRSS", 0)
            peak = [0]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    v = read_status_kib(c.pid).get("VmRSS", 0)
                    peak[0] = max(peak[0], v)
                    stop.wait(0.01)
            t = threading.Thread(target=sample)
            t.start()
            r = self.tools.run(c.port, ["--op", "put", "--size", "%dM" % size, "--concurrency", str(n), "--count",
                                        str(n), "--key-prefix", "rss-", "--keys", str(n)])
            stop.set()
            t.join(timeout=5)
            st = read_status_kib(c.pid)
            hwm = max(st.get("VmHWM", 0), peak[0])
            above = (hwm - idle) / 1024.0
            notes = ["idle VmRSS %.1f MiB, VmHWM %.1f MiB, highest sampled VmRSS %.1f MiB" %
                     (idle / 1024.0, st.get("VmHWM", 0) / 1024.0, peak[0] / 1024.0)]
            for x in (error_note("ours", warm), error_note("ours", r)):
                if x:
                    notes.append(x)
            self.rows.append(Row(title, "MiB", "MiB above idle", {"ours": above}, better="low",
                                 target="< 64 MiB above idle", met=above < 64, notes=notes))
        finally:
            c.stop()

    # -- output
    def table(self):
        L = self.limits
        fmt_unit = lambda v: "n/a" if v is None else ("%.0f" % v if v >= 1000 else "%.2f" % v if v < 10 else "%.1f" % v)

        def ratio(row, other):
            a, b = row.values.get("ours"), other
            if not a or not b:
                return "n/a"
            r = a / b if row.better == "high" else b / a
            return "%.2f" % r

        head = ["#", "test", "unit", "ours", "nginx", "s3rver", "ours/nginx", "ours/s3rver", "ours/limit", "limit",
                "target", "met"]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for i, row in enumerate(self.rows, 1):
            lim_v, lim_name = row.limit if row.limit else (None, None)
            cells = [str(i), row.title, row.unit,
                     fmt_unit(row.values.get("ours")), fmt_unit(row.values.get("nginx")),
                     fmt_unit(row.values.get("s3rver")),
                     ratio(row, row.values.get("nginx")), ratio(row, row.values.get("s3rver")),
                     ratio(row, lim_v), ("%s %s" % (fmt_unit(lim_v), lim_name)) if lim_v else "",
                     row.target or "",
                     "" if row.met is None or row.values.get("ours") is None else ("yes" if row.met else "NO")]
            lines.append("| " + " | ".join(cells) + " |")
        notes = []
        for i, row in enumerate(self.rows, 1):
            for n in row.notes:
                notes.append("- %d. %s" % (i, n))
        return "\n".join(lines), notes


def read_status_kib(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    out[k] = int(v.split()[0])
    except (OSError, ValueError):
        pass
    return out


def limits_table(L):
    def f(v, unit):
        return "n/a" if v is None else "%.1f %s" % (v, unit)
    rows = [("MD5, our code, one core", f(L.get("md5_ours"), "MiB/s")),
            ("SHA-256, our code, one core", f(L.get("sha256_ours"), "MiB/s")),
            ("CRC-32, our code, one core", f(L.get("crc32_ours"), "MiB/s")),
            ("MD5, openssl speed -evp md5, one core", f(L.get("md5_openssl"), "MiB/s")),
            ("SHA-256, openssl speed -evp sha256, one core", f(L.get("sha256_openssl"), "MiB/s")),
            ("1/(1/MD5 + 1/SHA-256), best of each", f(L.get("md5_plus_sha256"), "MiB/s")),
            ("loopback single stream", f(L.get("loopback_stream"), "MiB/s")),
            ("new connections against nginx, 1 client", f(L.get("connect_rate_1"), "conn/s")),
            ("new connections against nginx, 32 clients", f(L.get("connect_rate_32"), "conn/s"))]
    if L.get("cp_mpu"):
        rows.append(("cp of the multipart size, same disk", f(L["cp_mpu"], "s")))
    if L.get("cp_big"):
        rows.append(("cp of the copy size, same disk", f(L["cp_big"], "s")))
    return "\n".join(["| limit | value |", "|---|---|"] + ["| %s | %s |" % r for r in rows])


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def machine_text(m):
    return "\n".join("- %s: %s" % (k, v) for k, v in m.items())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(C.TOP, "build"))
    ap.add_argument("--out", default=os.path.join(C.BENCH, "results"))
    ap.add_argument("--base", default=None, help="where the contenders' data directories go")
    ap.add_argument("--limits", action="store_true", help="only the per-core limits")
    a = ap.parse_args()
    tools = Tools(os.path.abspath(a.build))
    base = a.base or tempfile.mkdtemp(prefix="qs3-bench-")
    t_start = time.monotonic()
    machine = machine_description()
    load_start = load_average()
    m = Matrix(tools, base)
    try:
        if a.limits:
            try:
                nginx = C.start("nginx", base, tools.build)
            except (RuntimeError, OSError) as e:
                log("nginx did not start: %s" % e)
                nginx = None
            try:
                L = measure_limits(tools, nginx)
            finally:
                if nginx:
                    nginx.stop()
            print("Per-core limits\n\n" + machine_text(machine) + "\n\n" + limits_table(L))
            return 0
        m.start_all()
        log("limits")
        m.limits = measure_limits(tools, m.entries["nginx"].c if "nginx" in m.entries else None)
        if "ours" in m.entries:
            root = m.entries["ours"].c.root
            m.limits["cp_mpu"] = time_cp(root, CFG["mpu_parts"] * 8 * MIB)
            m.limits["cp_big"] = time_cp(root, CFG["big_size_mib"] * MIB)
        log("preparing objects")
        m.prepare()
        m.run()
    finally:
        m.stop_all()
        shutil.rmtree(base, ignore_errors=True)
    elapsed = time.monotonic() - t_start
    table, notes = m.table()
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    title = "Benchmark matrix %s%s" % (stamp, " (quick)" if QUICK else "")
    text = "\n\n".join([
        "# " + title,
        "Machine:\n" + machine_text(machine),
        "One request per connection, loopback. Ratios are ours against the other: above 1 means ours is better "
        "(for throughput ours/other, for times other/ours). Throughput rows keep the best of %d interleaved "
        "round(s) of %.1f s (s3rver %.1f s)." % (CFG["rounds"], CFG["duration"], CFG["s3rver_duration"]),
        table,
        "Notes:\n" + ("\n".join(notes + ["- " + n for n in m.notes]) if notes or m.notes else "none"),
        "Limits of this machine:\n\n" + limits_table(m.limits),
        "Settings: " + ", ".join("%s=%s" % kv for kv in sorted(CFG.items())) + "; whole run %.0f s." % elapsed,
        "Load average of the machine (1, 5, 15 min): %s at the start, %s at the end; other work on the machine "
        "raises it and makes the figures noisier." % (load_start, load_average()),
    ]) + "\n"
    print(text)
    os.makedirs(a.out, exist_ok=True)
    path = os.path.join(a.out, "%s%s.md" % (stamp, "-quick" if QUICK else ""))
    with open(path, "w") as f:
        f.write(text)
    log("saved %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
