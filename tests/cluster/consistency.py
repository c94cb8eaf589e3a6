#!/usr/bin/python3
"""Consistency across the backends of the test cluster: every request goes
straight to one chosen backend, so that a write on one process and the reads
on the others are known.

usage: consistency.py CASE [--rounds N] [--known-gap KIND]...

  read-after-write   N rounds (default 1000): a PUT of a new key, an overwrite and a
                     DELETE through one backend, each followed at once by GET, HEAD
                     and LIST through each of the others; every answer must show the
                     write. Every 25th round first lets the readers cache what they
                     read (digests, directory names) before each write.
  large-directory    the same, every round so, for keys of a directory of more names
                     than the directory cache's threshold (N rounds, default 6)
  multipart          parts of one upload sent to different backends and replaced
                     concurrently while a third backend completes it (N rounds,
                     default 25): every completed object is whole parts, each one
                     version sent, under the ETag of exactly those versions
  create-race        16 creators of one key with If-None-Match: *, spread over the
                     backends (N rounds, default 5): exactly one 200, the others 412,
                     and the winner's bytes stored
  listing-tokens     pages of one listing, each from the next backend, of keys long
                     enough that their continuation tokens are the long form: every
                     key listed once, in order

--known-gap names a kind of miss the server is known to have still: its misses
print XFAIL and do not fail the case, and the case fails (XPASS) when there
are none, so that the gap is taken off once it is closed.
"""
import concurrent.futures
import hashlib
import os
import random
import sys
import threading
import time

import support
from support import md5, request, list_keys

BUCKETS = {"read-after-write": "raw", "large-directory": "rawbig", "multipart": "mpuspread",
           "create-race": "createrace", "listing-tokens": "longtokens"}
# Directories with at least this many names have them cached (dir_cache_default_min_names).
LARGE_DIRECTORY_NAMES = 4096 + 64
# Changes stamped within this long of a read keep it from the caches (the settling margins).
CACHE_SETTLE_S = 1.2


class Misses:
    known_gaps = set()

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.examples = []
        self.checks = 0

    def check(self, ok, what, detail=""):
        with self.lock:
            self.checks += 1
            if ok:
                return
            self.counts[what] = self.counts.get(what, 0) + 1
            if len(self.examples) < 20:
                self.examples.append("%s: %s" % (what, detail))

    def report(self, name):
        print("%s: %d checks, %d misses" % (name, self.checks, sum(self.counts.values())))
        failed = False
        for k in sorted(self.counts):
            known = k in self.known_gaps
            failed |= not known
            print("%s %-40s %d" % ("XFAIL" if known else "  ", k, self.counts[k]))
        for k in sorted(self.known_gaps - set(self.counts)):
            failed = True
            print("XPASS %s: no such miss any more, take --known-gap %r off" % (k, k))
        for e in self.examples:
            print("    " + e)
        return 1 if failed else 0


def make_bucket(cluster, bucket):
    r = request(cluster.backends[0].port, "PUT", bucket)
    if r.status not in (200, 409):
        raise RuntimeError("cannot create bucket %s: %r" % (bucket, r))


def expect_object(m, phase, reader, bucket, key, body):
    """GET, HEAD and LIST through reader show key holding body (or, with body None, no key)."""
    g = request(reader.port, "GET", bucket, key)
    h = request(reader.port, "HEAD", bucket, key)
    listed, _, _ = list_keys(reader.port, bucket, prefix=key)
    listed = [kv for kv in listed if kv[0] == key]
    where = "%s via %r" % (key, reader)
    if body is None:
        m.check(g.status == 404, phase + " GET", "%s: %d" % (where, g.status))
        m.check(h.status == 404, phase + " HEAD", "%s: %d" % (where, h.status))
        m.check(not listed, phase + " LIST", "%s still listed" % where)
        return
    etag = md5(body)
    m.check(g.status == 200 and g.body == body, phase + " GET",
            "%s: %d, %d bytes (%s)" % (where, g.status, len(g.body), md5(g.body)))
    m.check(h.status == 200 and h.header("ETag") == '"%s"' % etag and h.header("Content-Length") == str(len(body)),
            phase + " HEAD", "%s: %d %s %s" % (where, h.status, h.header("ETag"), h.header("Content-Length")))
    m.check(listed == [(key, etag)], phase + " LIST", "%s listed as %s, expected %s" % (where, listed, etag))


def settle(readers, bucket, key):
    """Lets the readers read key and its directory once the times have settled,
    so that what they cache is what the next write must replace."""
    time.sleep(CACHE_SETTLE_S)
    for r in readers:
        request(r.port, "GET", bucket, key)
        list_keys(r.port, bucket, prefix=key)


def write_and_check(cluster, m, bucket, key, rnd, settled, fresh_key=True):
    b = cluster.backends
    writer = b[rnd % len(b)]
    readers = [x for x in b if x is not writer]
    rng = random.Random(rnd)
    first = os.urandom(rng.randint(1, 9000))
    second = os.urandom(rng.randint(1, 9000))
    r = request(writer.port, "PUT", bucket, key, body=first)
    if r.status != 200:
        raise RuntimeError("PUT %s via %r: %r" % (key, writer, r))
    for x in readers:
        expect_object(m, "put" if fresh_key else "put-new", x, bucket, key, first)
    if settled:
        settle(readers, bucket, key)
    r = request(writer.port, "PUT", bucket, key, body=second)
    if r.status != 200:
        raise RuntimeError("overwrite %s via %r: %r" % (key, writer, r))
    for x in readers:
        expect_object(m, "overwrite" + ("-settled" if settled else ""), x, bucket, key, second)
    if settled:
        settle(readers, bucket, key)
    r = request(writer.port, "DELETE", bucket, key)
    if r.status != 204:
        raise RuntimeError("DELETE %s via %r: %r" % (key, writer, r))
    for x in readers:
        expect_object(m, "delete" + ("-settled" if settled else ""), x, bucket, key, None)


def case_read_after_write(cluster, rounds, bucket):
    make_bucket(cluster, bucket)
    m = Misses()
    # at most 24 connections at once, fewer than the 32 a backend admits
    workers = 24

    def worker(w):
        for rnd in range(w, rounds, workers):
            write_and_check(cluster, m, bucket, "k%05d" % rnd, rnd, settled=rnd % 25 == 24)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for f in [pool.submit(worker, w) for w in range(workers)]:
            f.result()
    return m.report("read-after-write, %d rounds" % rounds)


def case_large_directory(cluster, rounds, bucket):
    """A directory of more names than the cache's threshold, filled straight
    through one mount (objects without sidecars are objects all the same)."""
    make_bucket(cluster, bucket)
    d = os.path.join(cluster.root, bucket, "big")
    os.makedirs(d, exist_ok=True)

    def fill(i):
        # through each mount in turn: three clients fill faster than one
        mount = cluster.backends[i % len(cluster.backends)].mount
        with open(os.path.join(mount, bucket, "big", "f%05d" % i), "wb"):
            pass

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(24) as pool:
        list(pool.map(fill, range(LARGE_DIRECTORY_NAMES)))
    print("filled %d names in %.1f s" % (LARGE_DIRECTORY_NAMES, support.elapsed(t0)))
    m = Misses()
    for rnd in range(rounds):
        write_and_check(cluster, m, bucket, "big/k%05d" % rnd, rnd, settled=True)
    return m.report("large directory, %d rounds" % rounds)


def case_multipart(cluster, rounds, bucket):
    make_bucket(cluster, bucket)
    b = cluster.backends
    m = Misses()
    parts, size, versions = 4, 96 * 1024, 3
    completed = 0
    for rnd in range(rounds):
        key = "obj%03d" % rnd
        r = request(b[0].port, "POST", bucket, key, query=[("uploads", "")])
        upload = r.tag("UploadId")
        if r.status != 200 or not upload:
            raise RuntimeError("initiate via %r: %r" % (b[0], r))
        # each part's versions, all of one size so that the joined object splits at known places
        data = {(p, v): os.urandom(size) for p in range(1, parts + 1) for v in range(versions)}

        def put_part(backend, p, v):
            """Stores version v of part p; False once the upload is completed."""
            q = [("partNumber", str(p)), ("uploadId", upload)]
            r = request(backend.port, "PUT", bucket, key, query=q, body=data[(p, v)])
            if r.status == 404 and r.tag("Code") == "NoSuchUpload":
                return False
            if r.status != 200 or r.header("ETag") != '"%s"' % md5(data[(p, v)]):
                raise RuntimeError("part %d via %r: %r" % (p, backend, r))
            return True

        for p in range(1, parts + 1):
            if not put_part(b[p % len(b)], p, 0):
                raise RuntimeError("upload %s vanished" % upload)
        doc = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag></ETag></Part>" % p for p in range(1, parts + 1))
        go = threading.Barrier(3)
        results = {}

        def replacer(backend, v):
            go.wait()
            for p in range(1, parts + 1):
                if not put_part(backend, p, v):
                    return

        def completer():
            go.wait()
            results["complete"] = request(b[2].port, "POST", bucket, key, query=[("uploadId", upload)],
                                          body=doc.encode())

        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            fs = [pool.submit(replacer, b[0], 1), pool.submit(replacer, b[1], 2), pool.submit(completer)]
            for f in fs:
                f.result()
        done = results["complete"]
        if done.status != 200:
            # a completion that lost a race may fail; the upload then stays and is completed again
            done = request(b[2].port, "POST", bucket, key, query=[("uploadId", upload)], body=doc.encode())
        m.check(done.status == 200, "complete", "round %d: %r" % (rnd, done))
        if done.status != 200:
            continue
        completed += 1
        etag = done.tag("ETag").replace("&quot;", "").strip('"')
        for reader in b:
            g = request(reader.port, "GET", bucket, key)
            h = request(reader.port, "HEAD", bucket, key)
            m.check(g.status == 200 and len(g.body) == parts * size, "object size",
                    "round %d via %r: %d, %d bytes" % (rnd, reader, g.status, len(g.body)))
            if len(g.body) != parts * size:
                continue
            joined = []
            for p in range(1, parts + 1):
                piece = g.body[(p - 1) * size:p * size]
                which = [v for v in range(versions) if data[(p, v)] == piece]
                m.check(len(which) == 1, "part whole", "round %d part %d via %r is no version sent" % (rnd, p, reader))
                joined.append(hashlib.md5(piece).digest())
            want = "%s-%d" % (hashlib.md5(b"".join(joined)).hexdigest(), parts)
            m.check(etag == want, "ETag of the parts joined",
                    "round %d via %r: completion answered %s, the bytes stored make %s" % (rnd, reader, etag, want))
            m.check(h.header("ETag") == '"%s"' % etag, "HEAD ETag",
                    "round %d via %r: %s, completion answered %s" % (rnd, reader, h.header("ETag"), etag))
    print("%d of %d uploads completed" % (completed, rounds))
    return m.report("multipart spread over backends, %d rounds" % rounds)


def case_create_race(cluster, rounds, bucket):
    make_bucket(cluster, bucket)
    b = cluster.backends
    m = Misses()
    creators = 16
    for rnd in range(rounds):
        key = "race%03d" % rnd
        bodies = [os.urandom(1000 + i) for i in range(creators)]
        go = threading.Barrier(creators)

        def create(i):
            go.wait()
            return request(b[i % len(b)].port, "PUT", bucket, key, body=bodies[i], headers={"If-None-Match": "*"})

        with concurrent.futures.ThreadPoolExecutor(creators) as pool:
            answers = list(pool.map(create, range(creators)))
        won = [i for i, r in enumerate(answers) if r.status == 200]
        refused = [i for i, r in enumerate(answers)
                   if r.status == 412 and r.tag("Code") == "PreconditionFailed"]
        m.check(len(won) == 1, "exactly one creator wins",
                "round %d: %d answered 200 (%s)" % (rnd, len(won), sorted(set(r.status for r in answers))))
        m.check(len(refused) == creators - 1, "the others get 412 PreconditionFailed",
                "round %d: %d refused; the others: %s" % (rnd, len(refused), sorted(
                    "%d %s %s" % (r.status, r.tag("Code"), r.tag("Message")) for i, r in enumerate(answers)
                    if i not in won and i not in refused)))
        g = request(b[(rnd + 1) % len(b)].port, "GET", bucket, key)
        stored = [i for i in range(creators) if bodies[i] == g.body]
        m.check(g.status == 200 and stored == won[:1] and len(won) == 1, "the winner's bytes are stored",
                "round %d: stored bytes of creator %s, winners %s" % (rnd, stored, won))
    return m.report("If-None-Match: * creators, %d rounds of %d" % (rounds, creators))


def case_listing_tokens(cluster, rounds, bucket):
    make_bucket(cluster, bucket)
    b = cluster.backends
    m = Misses()
    # keys whose URL-encoded form is longer than the 1023 characters a token keeps
    # (a name of a path is at most 255 bytes, so they run through six directories)
    keys = ["long/%s/k%02d" % ("/".join(["d" * 200] * 6), i) for i in range(7)]
    for i, k in enumerate(keys):
        r = request(b[i % len(b)].port, "PUT", bucket, k, body=b"x")
        if r.status != 200:
            raise RuntimeError("PUT of a long key: %r" % r)
    for v2 in (True, False):
        for page_size in (1, 2):
            got, token, at = [], None, 0
            for _ in range(len(keys) + 2):
                page, token, truncated = list_keys(b[at % len(b)].port, bucket, prefix="long/", max_keys=page_size,
                                                   start=token, v2=v2)
                at += 1
                got += [k for k, _ in page]
                if not truncated:
                    break
            m.check(got == keys, "every key once, in order",
                    "%s, pages of %d: listed %d of %d keys" % ("v2" if v2 else "v1", page_size, len(got), len(keys)))
    return m.report("long continuation tokens across backends")


CASES = {"read-after-write": (case_read_after_write, 1000), "large-directory": (case_large_directory, 6),
         "multipart": (case_multipart, 25), "create-race": (case_create_race, 5),
         "listing-tokens": (case_listing_tokens, 1)}


def main(argv):
    if not argv or argv[0] not in CASES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = argv[0]
    fn, rounds = CASES[name]
    args = argv[1:]
    while args:
        if args[0] == "--rounds" and len(args) >= 2:
            rounds = int(args[1])
        elif args[0] == "--known-gap" and len(args) >= 2:
            Misses.known_gaps.add(args[1])
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        args = args[2:]
    support.skip_if_unavailable(name)
    cluster = support.Cluster()
    if len(cluster.backends) < 3:
        raise RuntimeError("the cluster tests need three backends")
    t0 = time.monotonic()
    rc = fn(cluster, rounds, BUCKETS[name])
    print("%s took %.1f s" % (name, support.elapsed(t0)))
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
