"""What the cluster tests share: the cluster that scripts/cluster runs for them
(its endpoint and backends), a signed S3 request over a fresh connection, and
the rule that skips a test where the cluster cannot run.

The cluster lives in QS3_CLUSTER_DIR; fixture.py brings it up once for all the
cluster tests of a ctest run and takes it down after them.
"""
import datetime
import hashlib
import hmac
import http.client
import os
import re
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CLUSTER = os.path.join(TOP, "scripts", "cluster")

ACCESS_KEY = "QS3CLUSTERKEY"
SECRET_KEY = "cluster-secret/with+odd=chars"
REGION = "us-east-1"

# ctest's exit status for a skipped test (SKIP_RETURN_CODE).
SKIP = 77


def skip_file():
    """Where fixture.py leaves the reason the cluster cannot run here."""
    return os.environ["QS3_CLUSTER_DIR"].rstrip("/") + ".skip"


def skip_if_unavailable(name):
    """Exits with SKIP, the reason printed, when the cluster cannot run on this machine."""
    try:
        with open(skip_file()) as f:
            why = f.read().strip()
    except FileNotFoundError:
        return
    print("SKIP %s: %s" % (name, why), flush=True)
    sys.exit(SKIP)


class Backend:
    def __init__(self, index, port, mount):
        self.index, self.port, self.mount = index, port, mount

    def __repr__(self):
        return "backend %d (port %d)" % (self.index, self.port)


class Cluster:
    """The running cluster as scripts/cluster status describes it."""

    def __init__(self):
        p = subprocess.run([CLUSTER, "status"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        out = p.stdout.decode()
        if p.returncode != 0:
            raise RuntimeError("the cluster is not up (%s): %s" % (CLUSTER, p.stderr.decode().strip()))
        self.port = None
        self.backends = []
        for line in out.splitlines():
            words = line.split()
            if words[:1] == ["endpoint"]:
                self.port = int(words[1].rsplit(":", 1)[1])
            elif words[:1] == ["backend"]:
                self.backends.append(Backend(len(self.backends) + 1, int(words[1].rsplit(":", 1)[1]), words[2]))
        self.root = self.backends[0].mount

    def pid(self, backend):
        with open(os.path.join(os.environ["QS3_CLUSTER_DIR"], "run", "backend-%d.pid" % backend.index)) as f:
            return int(f.read().split()[0])

    def restart(self, backend):
        env = dict(os.environ, QUORVANE_S3_SECRET_KEY=SECRET_KEY)
        subprocess.run([CLUSTER, "restart-backend", str(backend.index)], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)


# ---- signed requests ---------------------------------------------------------

def quote(text, safe="-_.~"):
    return urllib.parse.quote(text, safe=safe)


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def tag(self, name):
        m = re.search(r"<%s>(.*?)</%s>" % (name, name), self.body.decode("utf-8", "replace"), re.S)
        return m.group(1) if m else ""

    def __repr__(self):
        return "%d %s" % (self.status, self.body[:200].decode("utf-8", "replace"))


def sign(method, path, query, headers, payload_hash, host):
    """headers plus Host, x-amz-date, x-amz-content-sha256 and the SigV4
    Authorization value; path is sent as given (already encoded), query is a
    list of (name, value) pairs not yet encoded."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    h = dict((k.lower(), v.strip()) for k, v in headers.items())
    h.update({"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload_hash})
    names = sorted(h)
    canonical_query = "&".join("%s=%s" % (quote(k), quote(v)) for k, v in sorted(query))
    canonical = "\n".join([method, path, canonical_query] + ["%s:%s" % (n, h[n]) for n in names] +
                          ["", ";".join(names), payload_hash])
    scope = "%s/%s/s3/aws4_request" % (amz_date[:8], REGION)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET_KEY).encode()
    for part in (amz_date[:8], REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    h["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS_KEY, scope, ";".join(names), sig)
    return h


def request(port, method, bucket, key=None, query=(), body=b"", headers=None, timeout=60):
    """One signed request on a connection of its own; the Response."""
    path = "/" + bucket + ("/" + quote(key, safe="-_.~/") if key is not None else "")
    h = sign(method, path, query, headers or {}, hashlib.sha256(body).hexdigest(), "127.0.0.1:%d" % port)
    if body or method in ("PUT", "POST"):
        h["content-length"] = str(len(body))
    target = path + ("?" + "&".join("%s=%s" % (quote(k), quote(v)) if v != "" else quote(k)
                                    for k, v in query) if query else "")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, dict((k.lower(), v) for k, v in r.getheaders()), data)
    finally:
        conn.close()


def md5(data):
    return hashlib.md5(data).hexdigest()


def list_keys(port, bucket, prefix="", max_keys=1000, start=None, v2=True):
    """One page of a listing: (keys with their ETags as (key, etag), next token or None)."""
    q = [("prefix", prefix), ("max-keys", str(max_keys))]
    if v2:
        q.append(("list-type", "2"))
        if start is not None:
            q.append(("continuation-token", start))
    elif start is not None:
        q.append(("marker", start))
    r = request(port, "GET", bucket, query=q)
    if r.status != 200:
        raise RuntimeError("listing %s?%s answered %r" % (bucket, q, r))
    keys = [(xml_unescape(k), e.replace("&quot;", "").strip('"'))
            for k, e in re.findall(r"<Contents>.*?<Key>(.*?)</Key>.*?<ETag>(.*?)</ETag>.*?</Contents>",
                                   r.body.decode("utf-8", "replace"), re.S)]
    truncated = r.tag("IsTruncated") == "true"
    token = r.tag("NextContinuationToken" if v2 else "NextMarker") if truncated else None
    return keys, (xml_unescape(token) if token else token), truncated


def xml_unescape(text):
    return (text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&apos;", "'")
            .replace("&amp;", "&"))


def elapsed(t0):
    return time.monotonic() - t0
