import os
import sys

import pytest

from quorvane_s3 import pytest_plugin

botocore_exceptions = pytest.importorskip("botocore.exceptions")


@pytest.fixture(scope="module", autouse=True)
def session_server_stopped_after_this_module():
    """The session server would keep the process's one server slot from the Servers of later modules."""
    yield
    if pytest_plugin._session_server is not None:
        pytest_plugin._session_server.stop()


def test_each_test_gets_a_fresh_running_server(s3_server, tmp_path):
    assert s3_server.running and not s3_server.auth
    assert os.path.dirname(s3_server.root) == str(tmp_path)
    assert [n for n in os.listdir(s3_server.root) if not n.startswith(".")] == []


@pytest.mark.parametrize("s3_server", [{"auth": False}, {"auth": True}], indirect=True, ids=["open", "keys"])
def test_boto3_round_trip(s3_server, s3_client):
    s3_client.create_bucket(Bucket="round-trip")
    put = s3_client.put_object(Bucket="round-trip", Key="docs/a.txt", Body=b"hello world",
                               ContentType="text/plain", Metadata={"colour": "blue"})
    s3_client.put_object(Bucket="round-trip", Key="docs/b.txt", Body=b"")
    s3_client.put_object(Bucket="round-trip", Key="other", Body=b"x" * 70000)

    got = s3_client.get_object(Bucket="round-trip", Key="docs/a.txt")
    assert got["Body"].read() == b"hello world"
    assert got["ContentType"] == "text/plain" and got["Metadata"] == {"colour": "blue"}
    assert got["ETag"] == put["ETag"] == '"5eb63bbbe01eeed093cb22bb8f5acdc3"'

    listing = s3_client.list_objects_v2(Bucket="round-trip", Prefix="docs/")
    assert [(o["Key"], o["Size"]) for o in listing["Contents"]] == [("docs/a.txt", 11), ("docs/b.txt", 0)]
    assert listing["KeyCount"] == 2 and not listing["IsTruncated"]

    assert s3_server.objects("round-trip")["total_bytes"] == 70011


@pytest.mark.s3_auth(access_key="marker-key", secret_key="marker-secret")
def test_marker_turns_keys_on_and_wrong_secret_is_refused(s3_server, s3_client):
    assert (s3_server.access_key, s3_server.secret_key) == ("marker-key", "marker-secret")
    s3_client.create_bucket(Bucket="guarded")
    import boto3
    from botocore.config import Config
    intruder = boto3.session.Session().client(
        "s3", endpoint_url=s3_server.url, region_name="us-east-1",
        aws_access_key_id="marker-key", aws_secret_access_key="not-the-secret",
        config=Config(s3={"addressing_style": "path"}, retries={"mode": "standard", "max_attempts": 1}))
    with pytest.raises(botocore_exceptions.ClientError) as e:
        intruder.put_object(Bucket="guarded", Key="k", Body=b"data")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403
    assert s3_server.objects("guarded")["count"] == 0


@pytest.mark.s3_auth
def test_marker_without_arguments_uses_default_keys(s3_server):
    assert (s3_server.access_key, s3_server.secret_key) == (
        pytest_plugin.DEFAULT_ACCESS_KEY, pytest_plugin.DEFAULT_SECRET_KEY)


@pytest.mark.s3_auth
@pytest.mark.parametrize("s3_server", [{"auth": False}], indirect=True)
def test_parameter_wins_over_marker(s3_server):
    assert not s3_server.auth


@pytest.mark.parametrize("param, text", [
    ("auth", "must be a dict"),
    ({"keys": True}, "unknown s3_server parameter keys"),
])
def test_bad_fixture_parameter(request, param, text):
    class fake_request:
        node = request.node
    fake_request.param = param
    with pytest.raises(TypeError, match=text):
        pytest_plugin._server_kwargs(fake_request)


def test_client_fixture_skips_without_boto3(s3_server, request, monkeypatch):
    monkeypatch.setitem(sys.modules, "boto3", None)
    with pytest.raises(pytest.skip.Exception, match="need boto3"):
        request.getfixturevalue("s3_client")


def test_reset_empties_the_store_and_keeps_serving(s3_server, s3_client):
    port = s3_server.port
    s3_client.create_bucket(Bucket="full")
    s3_client.put_object(Bucket="full", Key="a/b.txt", Body=b"x", Metadata={"k": "v"})
    s3_client.create_multipart_upload(Bucket="full", Key="big")
    s3_server.reset()
    assert s3_server.running and s3_server.port == port
    assert os.listdir(s3_server.root) == []
    assert s3_client.list_buckets()["Buckets"] == []
    s3_client.create_bucket(Bucket="full")
    assert s3_client.list_objects_v2(Bucket="full")["KeyCount"] == 0
    assert "Uploads" not in s3_client.list_multipart_uploads(Bucket="full")
    s3_client.put_object(Bucket="full", Key="again", Body=b"y")
    assert s3_client.get_object(Bucket="full", Key="again")["Body"].read() == b"y"


def test_s3_bucket_is_a_fresh_bucket_on_the_session_server(s3_bucket, s3_server_session, s3_session_client):
    assert s3_bucket in s3_server_session.buckets()["buckets"]
    assert s3_session_client.list_objects_v2(Bucket=s3_bucket)["KeyCount"] == 0
    s3_session_client.put_object(Bucket=s3_bucket, Key="k", Body=b"v")
    assert s3_server_session.objects(s3_bucket)["count"] == 1


def test_a_removed_bucket_leaves_nothing_behind(s3_server_session, s3_session_client):
    s3_server_session._create_bucket("doomed")
    s3_session_client.put_object(Bucket="doomed", Key="d/x", Body=b"x", Metadata={"k": "v"})
    s3_session_client.create_multipart_upload(Bucket="doomed", Key="big")
    s3_server_session._remove_bucket("doomed")
    root = s3_server_session.root
    for place in ("doomed", ".s3meta/doomed", ".mpu/doomed"):
        assert not os.path.exists(os.path.join(root, place)), place
    with pytest.raises(botocore_exceptions.ClientError) as e:
        s3_session_client.head_bucket(Bucket="doomed")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404


@pytest.mark.parametrize("test_name", ["test_x", "test_Upper[case-1]", "t" * 100, "test_" + "-" * 80 + "z"])
def test_bucket_names_are_valid_and_unique(test_name):
    names = {pytest_plugin._bucket_name(test_name) for _ in range(3)}
    assert len(names) == 3
    for n in names:
        assert 3 <= len(n) <= 63 and all(c in "abcdefghijklmnopqrstuvwxyz0123456789-" for c in n)
        assert not n.endswith("-")


def test_a_test_server_pauses_the_session_server(s3_server_session, s3_session_client, request, tmp_path):
    s3_session_client.create_bucket(Bucket="survives")
    port = s3_server_session.port
    fixture = pytest_plugin.s3_server.__pytest_wrapped__.obj(request, tmp_path)
    own = next(fixture)
    assert own.running and not s3_server_session.running
    with pytest.raises(StopIteration):
        next(fixture)
    assert s3_server_session.running and s3_server_session.port == port
    assert "survives" in [b["Name"] for b in s3_session_client.list_buckets()["Buckets"]]
