"""pytest fixtures that give each test its own running S3 server.

Fixtures:
  s3_server  a started quorvane_s3.Server on a fresh directory under tmp_path
  s3_client  a boto3 S3 client for it (path style, region us-east-1);
             the test is skipped when boto3 is not installed

Authentication is off unless the test asks for it, in either of two ways:
  @pytest.mark.s3_auth                              default test keys
  @pytest.mark.s3_auth(access_key="a", secret_key="b")
  @pytest.mark.parametrize("s3_server", [{"auth": True}], indirect=True)
The indirect parameter is a dict of Server keyword arguments (port, bind,
access_key, secret_key) plus "auth": True for the default keys; it wins
over the marker.
"""

import pytest

from .server import Server

DEFAULT_ACCESS_KEY = "quorvane-test-access"
DEFAULT_SECRET_KEY = "quorvane-test-secret"
# Without authentication the server ignores signatures, but boto3 still
# signs, so it gets placeholder keys instead of searching the environment.
UNUSED_ACCESS_KEY = "unused"
UNUSED_SECRET_KEY = "unused"

_SERVER_ARGS = ("port", "bind", "access_key", "secret_key")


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
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def s3_client(s3_server):
    """A boto3 S3 client for s3_server, signing with its keys when it has any."""
    try:
        import boto3
        from botocore.config import Config
    except ImportError:
        pytest.skip("s3_client needs boto3 (Debian: python3-boto3; elsewhere: pip install boto3)")
    client = boto3.session.Session().client(
        "s3",
        endpoint_url=s3_server.url,
        region_name="us-east-1",
        aws_access_key_id=s3_server.access_key or UNUSED_ACCESS_KEY,
        aws_secret_access_key=s3_server.secret_key or UNUSED_SECRET_KEY,
        # No retries: a test should see the server's first answer, not a later one.
        config=Config(s3={"addressing_style": "path"}, retries={"mode": "standard", "max_attempts": 1}),
    )
    try:
        yield client
    finally:
        close = getattr(client, "close", None)
        if close is not None:
            close()
