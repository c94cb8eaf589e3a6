import hashlib
import http.client
import os
import socket
import threading

import pytest

import quorvane_s3
from quorvane_s3 import Server, ServerError
from quorvane_s3 import server as server_module


def http_get(server, target="/"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def serves(server):
    try:
        return http_get(server)[0] == 200
    except OSError:
        return False


@pytest.fixture
def root(tmp_path):
    return tmp_path / "root"


@pytest.fixture
def busy_port():
    """A port with a listener on 127.0.0.1 for the length of the test."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def stopped():
    """Servers a test makes; whatever still runs at its end is stopped."""
    made = []
    yield made
    for s in made:
        s.stop()


def test_start_stop_restart_keeps_port_and_data(root, stopped):
    s = Server(root)
    stopped.append(s)
    assert (s.running, s.port, s.url) == (False, None, None)
    assert s.start() is s
    assert s.running and os.path.isdir(root)
    assert s.url == "http://127.0.0.1:%d" % s.port
    assert serves(s)
    (root / "kept").mkdir()
    first_port = s.port

    s.stop()
    assert not s.running and not serves(s)
    assert s.stats()["running"] == 0

    s.start()
    assert s.running and s.port == first_port and serves(s)
    assert s.buckets()["buckets"] == ["kept"]
    assert s.stats()["running"] == 1


def test_restart_moves_when_previous_port_was_taken(root, stopped):
    s = Server(root)
    stopped.append(s)
    s.start()
    old = s.port
    s.stop()
    thief = socket.socket()
    thief.bind(("127.0.0.1", old))
    thief.listen(1)
    try:
        s.start()
        assert s.port != old and serves(s)
    finally:
        thief.close()


def test_context_manager_stops_also_on_exception(root):
    with pytest.raises(KeyError):
        with Server(root) as s:
            assert s.running and serves(s)
            raise KeyError("boom")
    assert not s.running and not serves(s)
    # Nothing is left claiming the process's one server.
    with Server(root) as again:
        assert again.running


def test_explicit_port_is_used(root, stopped):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    s = Server(root, port=port)
    stopped.append(s)
    s.start()
    assert s.port == port and serves(s)


def test_automatic_port_retries_after_losing_the_race(root, busy_port, stopped, monkeypatch):
    # The first probe "finds" a port that someone else binds before the library does.
    real_probe = server_module._probe_port
    calls = []

    def racing_probe(bind, port=0):
        calls.append(port)
        return busy_port if len(calls) == 1 else real_probe(bind, port)

    monkeypatch.setattr(server_module, "_probe_port", racing_probe)
    s = Server(root)
    stopped.append(s)
    s.start()
    assert s.running and s.port not in (None, busy_port) and serves(s)
    assert len(calls) >= 2


def test_one_server_per_process(tmp_path, stopped):
    a = Server(tmp_path / "a")
    b = Server(tmp_path / "b")
    stopped.extend([a, b])
    a.start()
    with pytest.raises(ServerError, match="already running"):
        b.start()
    assert a.running and not b.running and serves(a)
    with pytest.raises(ServerError, match="start this one first"):
        b.stats()
    b.stop()  # not running: must not stop a
    assert a.running
    a.start()  # already running: a no-op
    assert a.running

    a.stop()
    b.start()
    assert b.running and b.stats()["storage_root"] == str(tmp_path / "b")
    with pytest.raises(ServerError, match="start this one first"):
        a.buckets()


def test_server_started_outside_the_binding_is_detected(root, stopped):
    lib = quorvane_s3.load_library()
    port = server_module._probe_port("127.0.0.1")
    assert lib.s3_server_start(port, os.fsencode(root), None, None) == 0
    try:
        s = Server(root)
        stopped.append(s)
        with pytest.raises(ServerError, match="outside") as e:
            s.start()
        assert e.value.library_error == "server already running"
    finally:
        lib.s3_server_stop()


def test_reports_parse(root, stopped):
    (root / "photos" / "dir" / "sub").mkdir(parents=True)
    (root / "photos" / "dir" / "sub" / "x").write_bytes(b"hello")
    (root / "photos" / "top").write_bytes(b"0123456789")
    (root / "photos" / ".upload-1-2-3.tmp").write_bytes(b"no")  # a write in progress is no object
    (root / "empty").mkdir()
    (root / "plainfile").write_bytes(b"")
    s = Server(root)
    stopped.append(s)
    s.start()

    assert s.buckets() == {"buckets": ["empty", "photos", "plainfile"], "count": 3}

    objects = s.objects("photos")
    assert objects["bucket"] == "photos"
    assert (objects["count"], objects["total_bytes"]) == (2, 15)
    by_key = {o["key"]: o for o in objects["objects"]}
    assert set(by_key) == {"dir/sub/x", "top"}
    assert by_key["dir/sub/x"]["size"] == 5
    assert by_key["dir/sub/x"]["etag"] == hashlib.md5(b"hello").hexdigest()
    assert by_key["top"]["last_modified"].endswith(".000Z")

    assert s.objects("missing") == {"objects": [], "bucket": "missing", "count": 0, "total_bytes": 0}
    for bad in ("", "../etc", "Upper"):
        assert s.objects(bad)["error"] == "no bucket"

    stats = s.stats()
    assert stats["running"] == 1 and stats["port"] == s.port
    assert (stats["bind_addr"], stats["storage_root"]) == ("127.0.0.1", str(root))
    assert (stats["total_buckets"], stats["total_objects"], stats["storage_used_bytes"]) == (3, 2, 15)

    before = stats["requests_count"]
    assert http_get(s)[0] == 200
    assert s.stats()["requests_count"] == before + 1


def test_stats_with_quote_and_backslash_in_root(tmp_path, stopped):
    root = tmp_path / 'we"ird\\root'
    s = Server(root)
    stopped.append(s)
    s.start()
    assert s.stats()["storage_root"] == str(root)


def test_reports_from_many_threads_each_get_their_own_text(root, stopped):
    (root / "bkt").mkdir(parents=True)
    s = Server(root)
    stopped.append(s)
    s.start()
    wrong = []

    def worker(report, expect_key):
        for _ in range(200):
            try:
                doc = report()
            except ServerError as e:  # a text cut or mixed by another report
                wrong.append(e)
                continue
            if expect_key not in doc:
                wrong.append(doc)

    threads = [threading.Thread(target=worker, args=case) for case in
               [(s.stats, "running"), (s.buckets, "buckets"), (lambda: s.objects("bkt"), "objects")] * 3]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


@pytest.mark.parametrize("kwargs, error, text", [
    ({"root": 5}, TypeError, "str"),
    ({"root": None}, TypeError, "str"),
    ({"root": ""}, ValueError, "storage_root required"),
    ({"root": "a\0b"}, ValueError, "NUL"),
    ({"port": "9000"}, TypeError, "port"),
    ({"port": 9000.0}, TypeError, "port"),
    ({"port": True}, TypeError, "port"),
    ({"port": 0}, ValueError, "invalid port 0"),
    ({"port": 65536}, ValueError, "invalid port 65536"),
    ({"bind": 127}, TypeError, "bind"),
    ({"bind": "127.0.0.1\0"}, ValueError, "NUL"),
    ({"access_key": 1, "secret_key": "s"}, TypeError, "access_key"),
    ({"access_key": "a"}, ValueError, "together"),
    ({"access_key": "a", "secret_key": ""}, ValueError, "together"),
    ({"access_key": "a" * 256, "secret_key": "s"}, ValueError, "255"),
])
def test_bad_arguments_are_refused_before_the_library_sees_them(tmp_path, kwargs, error, text):
    kwargs = dict({"root": tmp_path / "r"}, **kwargs)
    root = kwargs.pop("root")
    with pytest.raises(error, match=text):
        Server(root, **kwargs)


@pytest.mark.parametrize("bad", [None, 7, b"\xff\0"])
def test_bad_bucket_argument(root, stopped, bad):
    s = Server(root)
    stopped.append(s)
    s.start()
    with pytest.raises((TypeError, ValueError)):
        s.objects(bad)


def test_start_failures_carry_the_library_message(tmp_path, busy_port, stopped):
    (tmp_path / "file").write_bytes(b"")
    cases = [
        ({"root": tmp_path / "file" / "sub"}, "cannot create storage root %s" % (tmp_path / "file" / "sub")),
        ({"port": busy_port}, "bind failed on 127.0.0.1:%d (in use?)" % busy_port),
        ({"bind": "localhost"}, "invalid bind address localhost"),
        ({"root": "/" + "r" * 4095}, "storage_root too long"),
    ]
    for kwargs, message in cases:
        kwargs = dict({"root": tmp_path / "ok"}, **kwargs)
        s = Server(kwargs.pop("root"), **kwargs)
        stopped.append(s)
        with pytest.raises(ServerError) as e:
            s.start()
        assert str(e.value) == message and e.value.library_error == message
        assert not s.running
        assert quorvane_s3.last_error() == message
    # A failed start leaves nothing behind: the next one runs.
    with Server(tmp_path / "ok") as s:
        assert serves(s)


def test_stop_is_a_no_op_when_not_running(root):
    s = Server(root)
    s.stop()
    s.start()
    s.stop()
    s.stop()
    assert not s.running


def test_version():
    assert quorvane_s3.version() == "1.2.3"
