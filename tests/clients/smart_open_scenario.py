#!/usr/bin/python3
"""smart_open (Debian python3-smart-open, over boto3) against the server: a streamed multipart
write of unknown length, reads back whole and from offsets, lines of a text object."""
import io
import logging
import os
import sys

import smart_open

from scenario import Check, client, expect, read, remove_bucket, sha, step

B = os.environ["QS3_BUCKET"]
BIG = os.environ["QS3_BIG"]
logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
logging.getLogger("botocore.endpoint").setLevel(logging.DEBUG)  # requests and answers into the log
s3 = client()
PARAMS = {"client": s3, "min_part_size": 5 * 1024 * 1024}


def url(key):
    return "s3://%s/%s" % (B, key)


@step("make-bucket")
def _():
    s3.create_bucket(Bucket=B)


@step("streamed-multipart-write")
def _():
    # Pieces of 64 KiB from a stream whose length the writer never learns: parts of 5 MiB.
    with open(BIG, "rb") as src, smart_open.open(url("stream/big.bin"), "wb", transport_params=PARAMS) as out:
        while True:
            piece = src.read(65536)
            if not piece:
                break
            out.write(piece)
    etag = s3.head_object(Bucket=B, Key="stream/big.bin")["ETag"]
    if not etag.endswith('-4"'):
        raise Check("ETag %s is not of four parts" % etag)


@step("read-whole")
def _():
    with smart_open.open(url("stream/big.bin"), "rb", transport_params={"client": s3}) as f:
        expect("sha256", sha(f.read()), os.environ["QS3_BIG_SHA256"])


@step("ranged-reads")
def _():
    data = read(BIG)
    with smart_open.open(url("stream/big.bin"), "rb", transport_params={"client": s3}) as f:
        for offset, length in ((7654321, 4096), (len(data) - 5, 5), (1, 1)):
            f.seek(offset)
            expect("bytes at %d" % offset, sha(f.read(length)), sha(data[offset:offset + length]))
        f.seek(-3, io.SEEK_END)
        expect("tail", f.read(), data[-3:])


@step("text-lines")
def _():
    lines = ["line %d: ünïcødé, spaces and / slashes\n" % i for i in range(1000)]
    with smart_open.open(url("text/lines.txt"), "w", encoding="utf-8", transport_params=PARAMS) as out:
        out.writelines(lines)
    with smart_open.open(url("text/lines.txt"), encoding="utf-8", transport_params={"client": s3}) as f:
        expect("lines", list(f), lines)


@step("remove-bucket")
def _():
    remove_bucket(s3, B, ["stream/big.bin", "text/lines.txt"])


print("DONE")
