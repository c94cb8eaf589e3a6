#!/usr/bin/python3
"""GDAL's /vsis3/ (Debian gdal-bin and python3-gdal) against the server: a GeoTIFF written by
gdal_translate and read back by gdalinfo -checksum, a multipart write, a directory listed in
pages, ranged reads, a rename and a recursive deletion."""
import os
import re
import subprocess
import sys

from osgeo import gdal

from scenario import ENDPOINT, Check, client, expect, read, remove_bucket, sha, step

B = os.environ["QS3_BUCKET"]
W = os.environ["QS3_WORK"]
BIG = os.environ["QS3_BIG"]
s3 = client()

# GDAL reads its options from the environment as from SetConfigOption; the command-line
# tools run under the same. Listing pages of 5 keys make a directory of 23 take 5 pages.
CONFIG = {
    "AWS_S3_ENDPOINT": ENDPOINT.split("://", 1)[1],
    "AWS_HTTPS": "NO",
    "AWS_VIRTUAL_HOSTING": "FALSE",
    "AWS_REGION": "us-east-1",
    "AWS_ACCESS_KEY_ID": os.environ["QS3_ACCESS_KEY"],
    "AWS_SECRET_ACCESS_KEY": os.environ["QS3_SECRET_KEY"],
    "CPL_AWS_AUTODETECT_EC2": "NO",
    "GDAL_HTTP_MAX_RETRY": "0",
    "VSIS3_CHUNK_SIZE": "5",
    "AWS_MAX_KEYS": "5",
    # A GeoTIFF is written with seeks: GDAL writes it to a local file first, then uploads it.
    "CPL_VSIL_USE_TEMP_FILE_FOR_RANDOM_WRITE": "YES",
    "CPL_CURL_VERBOSE": "YES",  # requests and answers into the log
}
os.environ.update(CONFIG)
os.environ.pop("AWS_CONFIG_FILE", None)
gdal.UseExceptions()


def vsi(key):
    return "/vsis3/%s/%s" % (B, key)


def run(*args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ)
    sys.stderr.write(p.stderr.decode("utf-8", "replace")[-20000:])
    if p.returncode != 0:
        raise Check("%s exited %d: %s" % (args[0], p.returncode, p.stderr.decode("utf-8", "replace")[-300:]))
    return p.stdout.decode()


def checksums(path):
    return re.findall(r"Checksum=(\d+)", run("gdalinfo", "-checksum", path))


def write_vsi(key, data, piece=1 << 20):
    f = gdal.VSIFOpenL(vsi(key), "wb")
    for i in range(0, len(data), piece):
        gdal.VSIFWriteL(data[i:i + piece], 1, len(data[i:i + piece]), f)
    if gdal.VSIFCloseL(f) != 0:
        raise Check("closing %s failed" % key)


LOCAL_TIF = os.path.join(W, "local.tif")
DIR_KEYS = ["dir/sub/f-%02d.txt" % i for i in range(23)]


@step("make-bucket")
def _():
    s3.create_bucket(Bucket=B)


@step("translate-geotiff")
def _():
    # Three bands of a pattern no two tiles share, written locally, then translated to a
    # tiled, compressed GeoTIFF on the server.
    ds = gdal.GetDriverByName("GTiff").Create(LOCAL_TIF, 600, 400, 3, gdal.GDT_Byte)
    ds.SetGeoTransform([440720, 60, 0, 3751320, 0, -60])
    for b in range(1, 4):
        row = bytes(((x * 7 + b * 31) ^ (x >> 3)) & 255 for x in range(600))
        band = ds.GetRasterBand(b)
        for y in range(400):
            band.WriteRaster(0, y, 600, 1, row[y % 600:] + row[:y % 600])
    ds = None
    run("gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "BLOCKSIZE=128", LOCAL_TIF,
        vsi("rasters/image.tif"))
    expect("stored", s3.head_object(Bucket=B, Key="rasters/image.tif")["ContentLength"] > 1000, True)


@step("gdalinfo-checksum")
def _():
    want = checksums(LOCAL_TIF)
    expect("bands", len(want), 3)
    expect("checksums", checksums(vsi("rasters/image.tif")), want)


@step("multipart-write")
def _():
    write_vsi("big.bin", read(BIG))
    etag = s3.head_object(Bucket=B, Key="big.bin")["ETag"]
    expect("parts of 5 MiB", etag.endswith('-4"'), True)


@step("readdir-paging")
def _():
    for k in DIR_KEYS:
        write_vsi(k, k.encode())
    write_vsi("dir/other.txt", b"x")
    gdal.VSICurlClearCache()
    expect("listing", gdal.ReadDir(vsi("dir/sub")), [k.rsplit("/", 1)[1] for k in DIR_KEYS])
    expect("top", sorted(gdal.ReadDir(vsi("dir"))), ["other.txt", "sub"])


@step("ranged-reads")
def _():
    gdal.VSICurlClearCache()
    data = read(BIG)
    f = gdal.VSIFOpenL(vsi("big.bin"), "rb")
    try:
        for offset, length in ((12345678, 100000), (0, 17), (len(data) - 10, 10), (5 * 1024 * 1024 - 3, 6)):
            gdal.VSIFSeekL(f, offset, 0)
            got = gdal.VSIFReadL(1, length, f)
            expect("bytes at %d" % offset, sha(got), sha(data[offset:offset + length]))
    finally:
        gdal.VSIFCloseL(f)
    expect("size", gdal.VSIStatL(vsi("big.bin")).size, len(data))


@step("rename")
def _():
    want = checksums(vsi("rasters/image.tif"))
    gdal.Rename(vsi("rasters/image.tif"), vsi("rasters/renamed.tif"))
    gdal.VSICurlClearCache()
    expect("old name", gdal.VSIStatL(vsi("rasters/image.tif")), None)
    expect("checksums under the new name", checksums(vsi("rasters/renamed.tif")), want)


@step("rmdir-recursive")
def _():
    gdal.RmdirRecursive(vsi("dir"))
    left = s3.list_objects_v2(Bucket=B, Prefix="dir/").get("KeyCount")
    expect("keys left under dir/", left, 0)


@step("remove-bucket")
def _():
    remove_bucket(s3, B, ["big.bin", "rasters/renamed.tif"])


print("DONE")
