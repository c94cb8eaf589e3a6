# A user's test suite against the installed package: each fixture, run with
# pytest -n 2 (every worker runs all of it). Every test leaves a record of the
# process and server it saw.
import json
import os

import pytest


def record(name, server):
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    with open(os.path.join(os.environ["QS3_RECORD_DIR"], "%s-%s.json" % (worker, name)), "w") as f:
        json.dump({"worker": worker, "pid": os.getpid(),
                   "port": server.port, "root": server.root}, f)


def test_own_server(s3_server, s3_client):
    s3_client.create_bucket(Bucket="mine")
    s3_client.put_object(Bucket="mine", Key="a.txt", Body=b"hi")
    assert s3_client.get_object(Bucket="mine", Key="a.txt")["Body"].read() == b"hi"
    assert s3_server.objects("mine")["count"] == 1


@pytest.mark.s3_auth
def test_own_signed_server(s3_server, s3_client):
    assert s3_server.auth
    s3_client.create_bucket(Bucket="signed")
    assert s3_server.buckets()["buckets"] == ["signed"]


@pytest.mark.parametrize("n", range(6))
def test_fresh_bucket_on_the_session_server(n, s3_bucket, s3_session_client, s3_server_session):
    assert s3_session_client.list_objects_v2(Bucket=s3_bucket)["KeyCount"] == 0
    s3_session_client.put_object(Bucket=s3_bucket, Key="k%d" % n, Body=b"v")
    keys = [o["Key"] for o in s3_session_client.list_objects_v2(Bucket=s3_bucket)["Contents"]]
    assert keys == ["k%d" % n]
    record("bucket-%d" % n, s3_server_session)


def test_reset_between_tests(s3_server_session, s3_session_client):
    s3_session_client.create_bucket(Bucket="reset-me")
    s3_server_session.reset()
    assert s3_server_session.buckets()["count"] == 0
    record("reset", s3_server_session)
