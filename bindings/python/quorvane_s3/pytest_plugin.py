"""pytest fixtures for an S3 server inside the test process.

Fixtures, for isolation:
  s3_server  a started quorvane_s3.Server on a fresh directory under tmp_path
  s3_client  a boto3 S3 client for it (path style, region us-east-1);
             the test is skipped when boto3 is not installed
and for speed:
  s3_server_session  one started Server for the whole session (per process:
                     each pytest-xdist worker gets its own)
  s3_session_client  a boto3 S3 client for it
  s3_bucket          the name of a fresh, empty bucket on the session server,
                     removed with everything in it after the test
Server.reset() empties a server between tests without stopping it.

A process runs one server at a time: while a test uses s3_server, the session
server is stopped, and it starts again afterwards with its data, on its port
when that is still free.

Authentication is off unless the test asks for it, in either of two ways:
  @pytest.mark.s3_auth                              default test keys
  @pytest.mark.s3_auth(access_key="a", secret_key="b")
  @pytest.mark.parametrize("s3_server", [{"auth": True}], indirect=True)
The indirect parameter is a dict of Server keyword arguments (port, bind,
access_key, secret_key) plus "auth": True for the default keys; it wins
over the marker.
"""

import itertools
import re

import pytest

from .server import Server

DEFAULT_ACCESS_KEY = "quorvane-test-access"
DEFAULT_SECRET_KEY = "quorvane-test-secret"
# Without authentication the server ignores signatures, but boto3 still
# signs, so it gets placeholder keys instead of searching the environment.
UNUSED_ACCESS_KEY = "unused"
UNUSED_SECRET_KEY = "unused"

_SERVER_ARGS = ("port", "bind", "access_key", "secret_key")
# Bucket names are 3 to 63 characters of a-z, 0-9 and "-".
_BUCKET_NAME_MAX = 63
_bucket_serial = itertools.count(1)
_session_server = None  # the running s3_server_session, if any


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "s3_auth(access_key=..., secret_key=...): run the s3_server fixture with "
        "SigV4 authentication on (default test keys when none are given)")


def _server_kwargs(request):
    kwargs = {}
    marker = request.node.get_closest_marker("s3_auth")
    if marker is not None:
        kwargs["access_key"] = marker.kwargs.get("access_key", DEFAULT_ACCESS_KEY)
        kwargs["secret_key"] = marker.kwargs.get("secret_key", DEFAULT_SECRET_KEY)
    param = getattr(request, "param", None)
    if param is not None:
        if not isinstance(param, dict):
            raise TypeError("the s3_server parameter must be a dict of Server arguments, not %s"
                            % type(param).__name__)
        unknown = set(param) - set(_SERVER_ARGS) - {"auth"}
        if unknown:
            raise TypeError("unknown s3_server parameter %s" % ", ".join(sorted(unknown)))
        if "auth" in param:
            if param["auth"]:
                kwargs["access_key"] = DEFAULT_ACCESS_KEY
                kwargs["secret_key"] = DEFAULT_SECRET_KEY
            else:
                kwargs.pop("access_key", None)
                kwargs.pop("secret_key", None)
        kwargs.update((k, v) for k, v in param.items() if k != "auth")
    return kwargs


@pytest.fixture
def s3_server(request, tmp_path):
    """A running server whose storage root is a fresh directory of this test."""
    server = Server(tmp_path / "s3-root", **_server_kwargs(request))
    paused = _session_server if _session_server is not None and _session_server.running else None
    if paused is not None:
        paused.stop()
    try:
        server.start()
        try:
            yield server
        finally:
            server.stop()
    finally:
        if paused is not None:
            paused.start()


@pytest.fixture(scope="session")
def s3_server_session(tmp_path_factory):
    """One running server for the whole session (in each pytest-xdist worker, its own)."""
    global _session_server
    server = Server(tmp_path_factory.mktemp("s3-session"))
    server.start()
    _session_server = server
    try:
        yield server
    finally:
        _session_server = None
        server.stop()


def _bucket_name(test_name):
    """A bucket name unique in this process, that says which test it belongs to."""
    prefix = "t%d-" % next(_bucket_serial)
    slug = re.sub(r"[^a-z0-9]+", "-", test_name.lower()).strip("-")
    return (prefix + slug)[:_BUCKET_NAME_MAX].rstrip("-")


@pytest.fixture
def s3_bucket(request, s3_server_session):
    """The name of a fresh, empty bucket on s3_server_session, removed after the test."""
    name = _bucket_name(request.node.name)
    s3_server_session._create_bucket(name)
    try:
        yield name
    finally:
        s3_server_session._remove_bucket(name)


def _boto3_client(server):
    """A boto3 S3 client for server, signing with its keys when it has any; skips without boto3."""
    try:
        import boto3
        from botocore.config import Config
    except ImportError:
        pytest.skip("the S3 client fixtures need boto3 (Debian: python3-boto3; elsewhere: pip install boto3)")
    return boto3.session.Session().client(
        "s3",
        endpoint_url=server.url,
        region_name="us-east-1",
        aws_access_key_id=server.access_key or UNUSED_ACCESS_KEY,
        aws_secret_access_key=server.secret_key or UNUSED_SECRET_KEY,
        # No retries: a test should see the server's first answer, not a later one.
        config=Config(s3={"addressing_style": "path"}, retries={"mode": "standard", "max_attempts": 1}),
    )


def _close(client):
    close = getattr(client, "close", None)
    if close is not None:
        close()


@pytest.fixture
def s3_client(s3_server):
    """A boto3 S3 client for s3_server."""
    client = _boto3_client(s3_server)
    try:
        yield client
    finally:
        _close(client)


@pytest.fixture(scope="session")
def s3_session_client(s3_server_session):
    """A boto3 S3 client for s3_server_session."""
    client = _boto3_client(s3_server_session)
    try:
        yield client
    finally:
        _close(client)
