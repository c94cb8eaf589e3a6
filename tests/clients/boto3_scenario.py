#!/usr/bin/python3
"""boto3 (Debian python3-boto3) against the server: client calls and managed transfers."""
import base64
import datetime
import hashlib
import logging
import os
import sys
import zlib

from boto3.s3.transfer import TransferConfig

from scenario import AUTH, Check, client, expect, read, sha, status_of, step

B = os.environ["QS3_BUCKET"]
W = os.environ["QS3_WORK"]
SMALL, BIG, MEDIUM = os.environ["QS3_SMALL"], os.environ["QS3_BIG"], os.environ["QS3_MEDIUM"]
ODD_KEYS = ["odd/with space.txt", "odd/plus+sign.txt", "odd/percent%25literal.txt", "odd/amp&and=eq.txt",
            "odd/ünïcødé-日本語.txt", "odd/deep/nested/path/file.txt"]
LIST_KEYS = ["list/a/1", "list/a/2", "list/b/1", "list/c", "list/d", "list/e"]

logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
logging.getLogger("botocore.endpoint").setLevel(logging.DEBUG)  # requests and answers into the log

s3 = client()


@step("make-bucket")
def _():
    s3.create_bucket(Bucket=B)
    s3.head_bucket(Bucket=B)


@step("put-small")
def _():
    s3.put_object(Bucket=B, Key="small.bin", Body=read(SMALL), ContentType="text/x-small", Metadata={"color": "blue"})


@step("put-big")
def _():
    s3.upload_file(BIG, B, "big.bin", Config=TransferConfig(max_concurrency=4))


class OnlyRead:
    """A file object that can only be read, so the transfer cannot seek or size it."""

    def __init__(self, f):
        self.f = f

    def read(self, n=-1):
        return self.f.read(n)


@step("put-stream")
def _():
    with open(MEDIUM, "rb") as f:
        s3.upload_fileobj(OnlyRead(f), B, "stream.bin")


@step("get-small")
def _():
    expect("sha256", sha(s3.get_object(Bucket=B, Key="small.bin")["Body"].read()), sha(read(SMALL)))


@step("get-big")
def _():
    # the managed download fetches the object in parallel ranges
    out = os.path.join(W, "big.out")
    s3.download_file(B, "big.bin", out, Config=TransferConfig(multipart_chunksize=5 * 1024 * 1024, max_concurrency=4))
    expect("sha256", sha(read(out)), sha(read(BIG)))


@step("get-stream")
def _():
    expect("sha256", sha(s3.get_object(Bucket=B, Key="stream.bin")["Body"].read()), sha(read(MEDIUM)))


@step("get-range")
def _():
    big = read(BIG)
    r = s3.get_object(Bucket=B, Key="big.bin", Range="bytes=8388000-8389999")
    expect("Content-Range", r["ContentRange"], "bytes 8388000-8389999/%d" % len(big))
    expect("range bytes", sha(r["Body"].read()), sha(big[8388000:8390000]))
    r = s3.get_object(Bucket=B, Key="big.bin", Range="bytes=-100")
    expect("suffix range bytes", sha(r["Body"].read()), sha(big[-100:]))


@step("head")
def _():
    h = s3.head_object(Bucket=B, Key="small.bin")
    small = read(SMALL)
    expect("head", (h["ContentLength"], h["ETag"], h["ContentType"], h["Metadata"]),
           (len(small), '"%s"' % hashlib.md5(small).hexdigest(), "text/x-small", {"color": "blue"}))
    expect("head of a missing key", status_of(lambda: s3.head_object(Bucket=B, Key="nope")), (404, "404"))


@step("put-list-fixture")
def _():
    for k in LIST_KEYS:
        s3.put_object(Bucket=B, Key=k, Body=b"x")


def paged(op):
    keys, prefixes, pages = [], [], 0
    for page in s3.get_paginator(op).paginate(Bucket=B, Prefix="list/", Delimiter="/",
                                              PaginationConfig={"PageSize": 2}):
        pages += 1
        keys += [c["Key"] for c in page.get("Contents", [])]
        prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
    return keys, prefixes, pages


@step("list-pages")
def _():
    for op in ("list_objects_v2", "list_objects"):
        keys, prefixes, pages = paged(op)
        expect(op, (keys, prefixes, pages), (["list/c", "list/d", "list/e"], ["list/a/", "list/b/"], 3))


@step("list-start-after")
def _():
    r = s3.list_objects_v2(Bucket=B, Prefix="list/", StartAfter="list/b/1")
    expect("keys", [c["Key"] for c in r.get("Contents", [])], ["list/c", "list/d", "list/e"])
    expect("StartAfter", r.get("StartAfter"), "list/b/1")


@step("list-v1-url-pages")
def _():
    # version-1 pages of one key over keys that need URL-encoding (botocore asks for
    # encoding-type=url and decodes what comes back), with and without a delimiter
    for k in ODD_KEYS:
        s3.put_object(Bucket=B, Key=k, Body=k.encode())
    by_bytes = sorted(ODD_KEYS, key=lambda k: k.encode())
    for delimiter in ("", "/"):
        items = []
        for page in s3.get_paginator("list_objects").paginate(Bucket=B, Prefix="odd/", Delimiter=delimiter,
                                                               PaginationConfig={"PageSize": 1}):
            items += [c["Key"] for c in page.get("Contents", [])] + [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        want = by_bytes if not delimiter else [k for k in by_bytes if not k.startswith("odd/deep/")] + ["odd/deep/"]
        expect("delimiter %r" % delimiter, sorted(items, key=lambda k: k.encode()), sorted(want, key=lambda k: k.encode()))
        expect("delimiter %r, once each" % delimiter, len(items), len(want))


@step("bad-digest-refused")
def _():
    # a Content-MD5 of other bytes: the upload is refused and the old object stays
    s3.put_object(Bucket=B, Key="digest.bin", Body=b"original")
    other = base64.b64encode(hashlib.md5(b"other bytes").digest()).decode()
    got = status_of(lambda: s3.put_object(Bucket=B, Key="digest.bin", Body=b"replacement", ContentMD5=other))
    expect("wrong Content-MD5", got, (400, "BadDigest"))
    expect("object after the refused upload", s3.get_object(Bucket=B, Key="digest.bin")["Body"].read(), b"original")


@step("copy")
def _():
    r = s3.copy_object(Bucket=B, Key="copy/small.bin", CopySource={"Bucket": B, "Key": "small.bin"})
    expect("copy ETag", r["CopyObjectResult"]["ETag"], '"%s"' % hashlib.md5(read(SMALL)).hexdigest())
    expect("sha256", sha(s3.get_object(Bucket=B, Key="copy/small.bin")["Body"].read()), sha(read(SMALL)))


@step("copy-big")
def _():
    # the managed copy splits objects above 8 MiB into UploadPartCopy requests
    s3.copy({"Bucket": B, "Key": "big.bin"}, B, "copy/big.bin")
    expect("sha256", sha(s3.get_object(Bucket=B, Key="copy/big.bin")["Body"].read()), sha(read(BIG)))


@step("copy-metadata")
def _():
    # COPY (the default) keeps the source's metadata, REPLACE takes the request's; onto
    # itself REPLACE changes the metadata and keeps the bytes
    s3.copy_object(Bucket=B, Key="copy/kept.bin", CopySource={"Bucket": B, "Key": "small.bin"})
    h = s3.head_object(Bucket=B, Key="copy/kept.bin")
    expect("COPY", (h["ContentType"], h["Metadata"]), ("text/x-small", {"color": "blue"}))
    s3.copy_object(Bucket=B, Key="copy/replaced.bin", CopySource={"Bucket": B, "Key": "small.bin"},
                   MetadataDirective="REPLACE", Metadata={"mtime": "1700000000.5"}, ContentType="text/x-new")
    h = s3.head_object(Bucket=B, Key="copy/replaced.bin")
    expect("REPLACE", (h["ContentType"], h["Metadata"]), ("text/x-new", {"mtime": "1700000000.5"}))
    s3.copy_object(Bucket=B, Key="copy/replaced.bin", CopySource={"Bucket": B, "Key": "copy/replaced.bin"},
                   MetadataDirective="REPLACE", Metadata={"mtime": "1800000000"}, ContentType="text/x-newer")
    h = s3.head_object(Bucket=B, Key="copy/replaced.bin")
    expect("REPLACE onto itself", (h["ContentType"], h["Metadata"]), ("text/x-newer", {"mtime": "1800000000"}))
    expect("bytes", sha(s3.get_object(Bucket=B, Key="copy/replaced.bin")["Body"].read()), sha(read(SMALL)))


@step("multipart-metadata")
def _():
    # the metadata given when the upload is opened lands on the completed object
    key = "mpu/with metadata.bin"
    part = os.urandom(5 * 1024 * 1024)
    up = s3.create_multipart_upload(Bucket=B, Key=key, ContentType="text/x-parts",
                                    Metadata={"mtime": "1700000000.25", "owner": "boto3"})
    etags = []
    for n in (1, 2):
        etags.append(s3.upload_part(Bucket=B, Key=key, UploadId=up["UploadId"], PartNumber=n, Body=part)["ETag"])
    s3.complete_multipart_upload(Bucket=B, Key=key, UploadId=up["UploadId"], MultipartUpload={
        "Parts": [{"PartNumber": n, "ETag": e} for n, e in zip((1, 2), etags)]})
    h = s3.head_object(Bucket=B, Key=key)
    expect("head", (h["ContentLength"], h["ContentType"], h["Metadata"]),
           (2 * len(part), "text/x-parts", {"mtime": "1700000000.25", "owner": "boto3"}))


SYSTEM = {"CacheControl": "max-age=60, public", "ContentDisposition": 'attachment; filename="r 1:2.js"',
          "ContentEncoding": "gzip", "ContentLanguage": "de-CH"}
EXPIRES = datetime.datetime(2039, 12, 1, 16, 0, tzinfo=datetime.timezone.utc)


def system_of(r):
    return {k: r.get(k) for k in list(SYSTEM) + ["Expires"]}


@step("system-metadata")
def _():
    # what a client stores with an object comes back, kept by COPY, replaced by REPLACE
    s3.put_object(Bucket=B, Key="sys/app.js", Body=b"gzipped", ContentType="application/javascript",
                  Expires=EXPIRES, **SYSTEM)
    want = dict(SYSTEM, Expires=EXPIRES)
    expect("head", system_of(s3.head_object(Bucket=B, Key="sys/app.js")), want)
    expect("get", system_of(s3.get_object(Bucket=B, Key="sys/app.js")), want)
    s3.copy_object(Bucket=B, Key="sys/copy.js", CopySource={"Bucket": B, "Key": "sys/app.js"})
    expect("COPY", system_of(s3.head_object(Bucket=B, Key="sys/copy.js")), want)
    s3.copy_object(Bucket=B, Key="sys/replaced.js", CopySource={"Bucket": B, "Key": "sys/app.js"},
                   MetadataDirective="REPLACE", CacheControl="no-store")
    expect("REPLACE", system_of(s3.head_object(Bucket=B, Key="sys/replaced.js")),
           {"CacheControl": "no-store", "ContentDisposition": None, "ContentEncoding": None, "ContentLanguage": None,
            "Expires": None})


@step("response-overrides")
def _():
    r = s3.get_object(Bucket=B, Key="sys/app.js", ResponseContentType="text/plain", ResponseCacheControl="no-cache",
                      ResponseContentDisposition="inline", ResponseContentEncoding="identity",
                      ResponseContentLanguage="fr", ResponseExpires=datetime.datetime(2010, 1, 1, tzinfo=datetime.timezone.utc))
    expect("overrides", (r["ContentType"], r["CacheControl"], r["ContentDisposition"], r["ContentEncoding"],
                         r["ContentLanguage"], r["Expires"]),
           ("text/plain", "no-cache", "inline", "identity", "fr", datetime.datetime(2010, 1, 1, tzinfo=datetime.timezone.utc)))
    expect("body", r["Body"].read(), b"gzipped")


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def checksum_type(r):
    # read from the header: Debian's botocore models no ChecksumType
    return r["ResponseMetadata"]["HTTPHeaders"].get("x-amz-checksum-type")


@step("checksum-mode")
def _():
    # the checksum of a single PUT comes back to a GET that asks for it, and the SDK checks it
    data = os.urandom(300001)
    p = s3.put_object(Bucket=B, Key="sum/one.bin", Body=data, ChecksumAlgorithm="CRC32")
    expect("PutObject echo", p.get("ChecksumCRC32"), crc32_b64(data))
    r = s3.get_object(Bucket=B, Key="sum/one.bin", ChecksumMode="ENABLED")
    expect("GetObject checksum", (r.get("ChecksumCRC32"), checksum_type(r)), (crc32_b64(data), "FULL_OBJECT"))
    expect("validated as read", type(r["Body"]).__name__, "StreamingChecksumBody")
    expect("bytes", sha(r["Body"].read()), sha(data))
    h = s3.head_object(Bucket=B, Key="sum/one.bin", ChecksumMode="ENABLED")
    expect("HeadObject checksum", h.get("ChecksumCRC32"), crc32_b64(data))


PARTS = [os.urandom(5 * 1024 * 1024), os.urandom(1234567)]


@step("multipart-crc32")
def _():
    # parts with CRC32, completed from the checksums UploadPart echoed: the composite comes back
    key = "sum/parts.bin"
    up = s3.create_multipart_upload(Bucket=B, Key=key, ChecksumAlgorithm="CRC32")
    expect("initiation", up.get("ChecksumAlgorithm"), "CRC32")
    parts = []
    for n, data in enumerate(PARTS, 1):
        r = s3.upload_part(Bucket=B, Key=key, UploadId=up["UploadId"], PartNumber=n, Body=data, ChecksumAlgorithm="CRC32")
        expect("UploadPart echo %d" % n, r.get("ChecksumCRC32"), crc32_b64(data))
        parts.append({"PartNumber": n, "ETag": r["ETag"], "ChecksumCRC32": r["ChecksumCRC32"]})
    done = s3.complete_multipart_upload(Bucket=B, Key=key, UploadId=up["UploadId"], MultipartUpload={"Parts": parts})
    raw = b"".join(base64.b64decode(p["ChecksumCRC32"]) for p in parts)
    composite = crc32_b64(raw) + "-2"
    expect("completion", done.get("ChecksumCRC32"), composite)
    h = s3.head_object(Bucket=B, Key=key, ChecksumMode="ENABLED")
    expect("head", (h.get("ChecksumCRC32"), checksum_type(h), h["ContentLength"]),
           (composite, "COMPOSITE", sum(len(p) for p in PARTS)))
    expect("bytes", sha(s3.get_object(Bucket=B, Key=key, ChecksumMode="ENABLED")["Body"].read()), sha(b"".join(PARTS)))


@step("get-part-number")
def _():
    # a client that downloads by parts gets each part once
    first = 0
    for n, data in enumerate(PARTS, 1):
        r = s3.get_object(Bucket=B, Key="sum/parts.bin", PartNumber=n)
        expect("part %d" % n, (r["ResponseMetadata"]["HTTPStatusCode"], r.get("PartsCount"), r["ContentLength"],
                               r["ContentRange"]),
               (206, 2, len(data), "bytes %d-%d/%d" % (first, first + len(data) - 1, sum(len(p) for p in PARTS))))
        expect("part %d bytes" % n, sha(r["Body"].read()), sha(data))
        first += len(data)
    expect("beyond the parts", status_of(lambda: s3.get_object(Bucket=B, Key="sum/parts.bin", PartNumber=3)),
           (416, "InvalidPartNumber"))


@step("delete-one")
def _():
    s3.delete_object(Bucket=B, Key="small.bin")
    expect("head after delete", status_of(lambda: s3.head_object(Bucket=B, Key="small.bin")), (404, "404"))


@step("delete-batch")
def _():
    r = s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": k} for k in ("list/c", "list/d", "list/a/1", "list/x")]})
    expect("deleted", sorted(d["Key"] for d in r.get("Deleted", [])), ["list/a/1", "list/c", "list/d", "list/x"])
    expect("errors", r.get("Errors", []), [])
    left = [c["Key"] for c in s3.list_objects_v2(Bucket=B, Prefix="list/").get("Contents", [])]
    expect("left", left, ["list/a/2", "list/b/1", "list/e"])


@step("odd-keys")
def _():
    for k in ODD_KEYS:
        s3.put_object(Bucket=B, Key=k, Body=k.encode())
    for op in ("list_objects_v2", "list_objects"):
        listed = [c["Key"] for c in getattr(s3, op)(Bucket=B, Prefix="odd/").get("Contents", [])]
        expect(op, listed, sorted(ODD_KEYS, key=lambda k: k.encode()))
    for k in ODD_KEYS:
        expect(k, s3.get_object(Bucket=B, Key=k)["Body"].read(), k.encode())


upload = {}


@step("list-multipart")
def _():
    key = "mpu/pending one"
    upload["id"] = s3.create_multipart_upload(Bucket=B, Key=key)["UploadId"]
    s3.upload_part(Bucket=B, Key=key, UploadId=upload["id"], PartNumber=1, Body=b"part one")
    ups = s3.list_multipart_uploads(Bucket=B).get("Uploads", [])
    expect("uploads", [(u["Key"], u["UploadId"]) for u in ups], [(key, upload["id"])])
    parts = s3.list_parts(Bucket=B, Key=key, UploadId=upload["id"]).get("Parts", [])
    expect("parts", [(p["PartNumber"], p["Size"]) for p in parts], [(1, 8)])


@step("abort-multipart")
def _():
    if "id" not in upload:
        raise Check("no upload was opened")
    s3.abort_multipart_upload(Bucket=B, Key="mpu/pending one", UploadId=upload["id"])
    expect("uploads after abort", s3.list_multipart_uploads(Bucket=B).get("Uploads", []), [])


@step("auth-refused")
def _():
    if not AUTH:
        return ("skip", "authentication is off")
    expect("wrong secret", status_of(lambda: client(secret="wrong").head_bucket(Bucket=B))[0], 403)
    expect("unsigned", status_of(lambda: client(signed=False).list_objects_v2(Bucket=B))[0], 403)


@step("folder-object")
def _():
    # the zero-byte object whose key ends in "/" that GUI clients make as a "folder"
    s3.put_object(Bucket=B, Key="f/", Body=b"")
    h = s3.head_object(Bucket=B, Key="f/")
    expect("head", (h["ContentLength"], h["ETag"]), (0, '"d41d8cd98f00b204e9800998ecf8427e"'))
    r = s3.list_objects_v2(Bucket=B, Prefix="f/", Delimiter="/")
    expect("listed", ([c["Key"] for c in r.get("Contents", [])], r.get("CommonPrefixes", []), r["KeyCount"]),
           (["f/"], [], 1))
    r = s3.list_objects_v2(Bucket=B, Delimiter="/")
    expect("f/ as a common prefix", "f/" in [p["Prefix"] for p in r.get("CommonPrefixes", [])], True)
    s3.put_object(Bucket=B, Key="f/inside", Body=b"x")
    s3.delete_object(Bucket=B, Key="f/")
    expect("head after delete", status_of(lambda: s3.head_object(Bucket=B, Key="f/")), (404, "404"))
    expect("the object below", s3.get_object(Bucket=B, Key="f/inside")["Body"].read(), b"x")


@step("remove-bucket")
def _():
    keys = [c["Key"] for c in s3.list_objects_v2(Bucket=B).get("Contents", [])]
    if keys:
        s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": k} for k in keys]})
    s3.delete_bucket(Bucket=B)
    expect("head after delete", status_of(lambda: s3.head_bucket(Bucket=B))[0], 404)


print("DONE")
