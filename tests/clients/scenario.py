"""What the Python scenarios share: the step decorator that prints PASS/FAIL/SKIP lines,
checks, digests, and a boto3 client configured for the server under test."""
import hashlib
import os
import traceback

import boto3
from botocore import UNSIGNED
from botocore.config import Config
from botocore.exceptions import ClientError

ENDPOINT = os.environ["QS3_ENDPOINT"]
AUTH = os.environ["QS3_MODE"] == "auth"


def client(secret=None, signed=AUTH):
    cfg = Config(s3={"addressing_style": "path"}, signature_version=None if signed else UNSIGNED,
                 retries={"max_attempts": 1})
    return boto3.client("s3", endpoint_url=ENDPOINT, region_name="us-east-1", config=cfg,
                        aws_access_key_id=os.environ["QS3_ACCESS_KEY"] or "x",
                        aws_secret_access_key=secret or os.environ["QS3_SECRET_KEY"] or "x")


def sha(b):
    return hashlib.sha256(b).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def status_of(fn):
    try:
        fn()
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"].get("Code")
    return 200, None


class Check(Exception):
    pass


def expect(what, got, want):
    if got != want:
        raise Check("%s: got %r, expected %r" % (what, got, want))


def step(name):
    """Runs the decorated function at once as the step name: PASS, FAIL with what went wrong,
    or SKIP when it returns ("skip", reason)."""
    def wrap(fn):
        try:
            r = fn()
        except Exception as e:
            traceback.print_exc()
            msg = str(e) if isinstance(e, (Check, ClientError)) else "%s: %s" % (type(e).__name__, e)
            print("FAIL %s: %s" % (name, msg.replace("\n", " ")[:700]), flush=True)
            return None
        if r is not None and r[0] == "skip":
            print("SKIP %s: %s" % (name, r[1]), flush=True)
        else:
            print("PASS %s" % name, flush=True)
        return fn
    return wrap


def remove_bucket(s3, bucket, keys):
    """Checks that bucket holds exactly keys, removes them (DeleteObjects) and the bucket."""
    listed = sorted(c["Key"] for c in s3.list_objects_v2(Bucket=bucket).get("Contents", []))
    expect("keys", listed, sorted(keys))
    if listed:
        s3.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k} for k in listed]})
    s3.delete_bucket(Bucket=bucket)
