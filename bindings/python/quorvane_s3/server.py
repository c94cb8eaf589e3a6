"""The Server class: one in-process S3 server over the library's C API."""

import atexit
import json
import os
import shutil
import socket
import threading

from ._library import load_library

DEFAULT_BIND = "127.0.0.1"
# How many free ports an automatic port choice tries before giving up: each
# attempt loses only when another process binds the port between the probe
# and the library's own bind.
PORT_ATTEMPTS = 16
# The library cuts longer keys silently; a client signing with the whole key
# would then be refused with no hint why, so longer keys are refused here.
KEY_MAX_BYTES = 255

# Serialises start and stop across Server objects: the library has one
# server per process, and the check "is another one running" and the start
# that follows must be one step.
_lifecycle_lock = threading.Lock()
# The three reports share one result buffer in the library; each call and the
# copy of its text happen under this lock.
_report_lock = threading.Lock()
_running = None        # the Server whose start succeeded and that is not stopped
_configured_by = None  # the Server whose configuration the library's reports describe


class ServerError(RuntimeError):
    """A start or report failure; str() is the library's own message."""

    def __init__(self, message, library_error=None):
        super().__init__(message)
        self.library_error = message if library_error is None else library_error


def version(library=None):
    """The library's version text, e.g. "1.2.3"."""
    return load_library(library).s3_version().decode("ascii")


def last_error(library=None):
    """The library's last-error text ("" when none)."""
    raw = load_library(library).s3_last_error()
    return raw.decode("utf-8", "replace") if raw else ""


def _text(value, what, *, allow_none=True):
    """value as bytes for a C text argument; None stays None."""
    if value is None:
        if allow_none:
            return None
        raise TypeError("%s must be a str, not None" % what)
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, bytes):
        data = value
    else:
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s must not contain a NUL character" % what)
    return data


def _bucket_paths(root, bucket):
    """Where the store keeps a bucket: its objects, their metadata sidecars, its open multipart uploads."""
    return [os.path.join(root, bucket), os.path.join(root, ".s3meta", bucket), os.path.join(root, ".mpu", bucket)]


def _remove_path(path):
    """Removes a file or a whole directory tree; links are removed, never followed. Missing is fine."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def _probe_port(bind, port=0):
    """The port a socket can bind on bind:port right now (port 0 lets the kernel choose), or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # The library binds with SO_REUSEADDR; probing the same way keeps a port
        # that only has connections in TIME_WAIT counted as free.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((bind, port))
        return s.getsockname()[1]
    except (OSError, OverflowError):
        return None
    finally:
        s.close()


class Server:
    """An S3 server inside this process, storing its buckets under root.

    port=None picks a free port on each start (a restart tries the previous
    one first); access_key and secret_key, both given, turn on SigV4
    authentication. Use start()/stop() or a with block. Only one Server can
    run at a time in a process.
    """

    def __init__(self, root, *, port=None, bind=DEFAULT_BIND, access_key=None, secret_key=None,
                 library=None):
        root = os.fspath(root)
        if isinstance(root, bytes):
            root = os.fsdecode(root)
        if not root:
            raise ValueError("storage_root required")
        if "\0" in root:
            raise ValueError("root must not contain a NUL character")
        if port is not None:
            if isinstance(port, bool) or not isinstance(port, int):
                raise TypeError("port must be an int or None, not %s" % type(port).__name__)
            if not 1 <= port <= 65535:
                raise ValueError("invalid port %d" % port)
        if bind is None or bind == "":
            bind = DEFAULT_BIND
        if not isinstance(bind, str):
            raise TypeError("bind must be a str, not %s" % type(bind).__name__)
        _text(bind, "bind")
        ak = _text(access_key, "access_key") or b""
        sk = _text(secret_key, "secret_key") or b""
        if bool(ak) != bool(sk):
            raise ValueError("access_key and secret_key must be given together")
        if len(ak) > KEY_MAX_BYTES or len(sk) > KEY_MAX_BYTES:
            raise ValueError("access_key and secret_key are limited to %d bytes" % KEY_MAX_BYTES)
        # Kept absolute so that a later change of the working directory does not
        # move the store between construction and start.
        self._root = os.path.abspath(root)
        self._bind = bind
        self._explicit_port = port
        self._port = port
        self._access_key = ak.decode("utf-8", "surrogateescape") if ak else None
        self._secret_key = sk.decode("utf-8", "surrogateescape") if sk else None
        self._keys = (ak, sk)
        self._library = library
        self._lib = None

    # -- properties ---------------------------------------------------------

    @property
    def root(self):
        """The storage root (absolute)."""
        return self._root

    @property
    def port(self):
        """The port of the last start (the explicit port before any); None before an automatic choice."""
        return self._port

    @property
    def bind(self):
        return self._bind

    @property
    def url(self):
        """http://host:port for clients; None before an automatic port has been chosen."""
        if self._port is None:
            return None
        host = "127.0.0.1" if self._bind == "0.0.0.0" else self._bind
        return "http://%s:%d" % (host, self._port)

    @property
    def access_key(self):
        return self._access_key

    @property
    def secret_key(self):
        return self._secret_key

    @property
    def auth(self):
        """True when requests must be signed."""
        return self._access_key is not None

    @property
    def running(self):
        return _running is self and self._lib is not None and self._lib.s3_server_status() == 1

    # -- lifecycle ----------------------------------------------------------

    def start(self):
        """Starts serving; a no-op when this Server already runs. Returns self.

        Raises ServerError with the library's message when the start fails,
        or when another server runs in this process.
        """
        global _running, _configured_by
        with _lifecycle_lock:
            if _running is self:
                return self
            if _running is not None:
                raise ServerError("another quorvane_s3 server is already running in this process "
                                  "(%s, root %s); stop it before starting this one"
                                  % (_running.url, _running.root))
            lib = load_library(self._library)
            self._lib = lib
            if lib.s3_server_status() == 1:
                _configured_by = None
                raise ServerError("a quorvane_s3 server started outside this Server object is already "
                                  "running in this process", "server already running")
            root = os.fsencode(self._root)
            bind = self._bind.encode("utf-8")
            ak, sk = self._keys
            attempts = 1 if self._explicit_port is not None else PORT_ATTEMPTS
            err = ""
            for attempt in range(attempts):
                port, probed = self._candidate_port(attempt)
                # A failed start may already have replaced the library's stored
                # configuration, so no Server's reports are trusted until a start succeeds.
                _configured_by = None
                if lib.s3_server_start_ex(port, bind, root, ak, sk) == 0:
                    self._port = port
                    _running = self
                    _configured_by = self
                    return self
                err = last_error(self._library)
                # Only a lost race for an automatically chosen port is worth
                # another try; every other failure would repeat itself.
                if not (probed and err.startswith("bind failed on ")):
                    break
            raise ServerError(err or "start failed without a message")

    def _candidate_port(self, attempt):
        """(port, probed): probed tells whether bind:port was seen free just now."""
        if self._explicit_port is not None:
            return self._explicit_port, False
        if attempt == 0 and self._port is not None and _probe_port(self._bind, self._port):
            return self._port, True
        port = _probe_port(self._bind)
        if port is not None:
            return port, True
        # The address itself cannot be bound here (not local, or not IPv4 at
        # all): any port lets the library report that in its own words.
        return _probe_port(DEFAULT_BIND) or 1, False

    def stop(self):
        """Stops serving (waits at most 5 s for requests in progress); a no-op when not running."""
        global _running
        with _lifecycle_lock:
            if _running is not self:
                return
            self._lib.s3_server_stop()
            _running = None

    def reset(self):
        """Removes every bucket with its objects, and every multipart upload.

        A running server keeps running, on the same port, with an empty store.
        Meant for between tests: a request in progress meanwhile may fail.
        """
        try:
            entries = os.listdir(self._root)
        except FileNotFoundError:
            return
        for name in entries:
            _remove_path(os.path.join(self._root, name))

    def _create_bucket(self, bucket):
        """Creates an empty bucket directly in the store (a bucket is its directory)."""
        os.makedirs(self._root, exist_ok=True)
        os.mkdir(os.path.join(self._root, bucket))

    def _remove_bucket(self, bucket):
        """Removes a bucket with its objects, their metadata and its multipart uploads."""
        for path in _bucket_paths(self._root, bucket):
            _remove_path(path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def __repr__(self):
        return "<quorvane_s3.Server %s root=%r%s%s>" % (
            self.url or "(no port yet)", self._root, " auth" if self.auth else "",
            " running" if self.running else "")

    # -- reports ------------------------------------------------------------

    def _report(self, name, *args):
        with _lifecycle_lock:
            if _configured_by is not self:
                raise ServerError("reports describe the server started last; start this one first")
        lib = self._lib
        with _report_lock:
            # A c_char_p result is copied into a bytes object before the call
            # returns, so the shared buffer is never read outside the lock.
            raw = getattr(lib, name)(*args)
        if raw is None:
            raise ServerError("%s returned no text" % name)
        text = raw.decode("utf-8", "surrogateescape")
        try:
            return json.loads(text)
        except ValueError as e:
            raise ServerError("%s returned text that is not JSON (%s): %.200s" % (name, e, text)) from None

    def stats(self):
        """The statistics report: counters, storage totals and configuration."""
        return self._report("s3_get_stats_json")

    def buckets(self):
        """The bucket report: {"buckets": [names], "count": n}."""
        return self._report("s3_list_buckets_json")

    def objects(self, bucket):
        """The object report of one bucket (at most 256 objects)."""
        return self._report("s3_list_objects_json", _text(bucket, "bucket", allow_none=False))


@atexit.register
def _stop_at_exit():
    # Stopping waits for requests in progress, so that none is cut off halfway
    # through writing its files when the process ends.
    server = _running
    if server is not None:
        server.stop()
