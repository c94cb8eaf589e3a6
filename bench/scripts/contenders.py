#!/usr/bin/python3
"""Starts and stops the benchmark contenders: each on a free loopback port with a
fresh data directory, each stopped by its own process id.

As a program:
  contenders.py start ours|nginx|s3rver|limit|limit-own [--build DIR] [--base DIR]   prints one JSON line
  contenders.py stop PID
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
TOP = os.path.dirname(BENCH)

# Keys of the authenticated instance of our server; the load generator signs with them.
AUTH_ACCESS = "benchaccess"
AUTH_SECRET = "benchsecret0123456789"

START_WAIT_S = 15.0
STOP_WAIT_S = 10.0


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def wait_listening(proc, port, timeout=START_WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Contender:
    """One running server: name, pid, port, data root and run directory."""

    def __init__(self, name, proc, port, root, rundir, log):
        self.name, self.proc, self.port, self.root, self.rundir, self.log = name, proc, port, root, rundir, log

    @property
    def pid(self):
        return self.proc.pid

    def describe(self):
        return {"name": self.name, "pid": self.pid, "port": self.port, "root": self.root, "rundir": self.rundir}

    def stop(self, remove=True):
        stop_pid(self.proc.pid, self.proc)
        if self.log:
            self.log.close()
        if remove:
            shutil.rmtree(self.rundir, ignore_errors=True)


def stop_pid(pid, proc=None):
    """SIGTERM, a bounded wait, then SIGKILL: only this one process id."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + STOP_WAIT_S
    while time.monotonic() < deadline:
        if proc is not None:
            if proc.poll() is not None:
                return
        else:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if proc is not None:
        proc.wait(timeout=STOP_WAIT_S)


def _fresh_dirs(base, name):
    os.makedirs(base, exist_ok=True)
    rundir = tempfile.mkdtemp(prefix=name + "-", dir=base)
    root = os.path.join(rundir, "data")
    os.makedirs(root)
    return rundir, root


def _launch(name, argv, rundir, root, port, env=None, cwd=None):
    log = open(os.path.join(rundir, "server.log"), "wb")
    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env, cwd=cwd or rundir)
    c = Contender(name, proc, port, root, rundir, log)
    if not wait_listening(proc, port):
        c.stop(remove=False)
        with open(os.path.join(rundir, "server.log"), "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        raise RuntimeError("%s did not start on port %d: %s" % (name, port, tail))
    return c


def start_ours(base, build, auth=False):
    exe = os.path.join(build, "quorvane-s3d")
    if not os.access(exe, os.X_OK):
        raise RuntimeError("%s is missing: build first (make build)" % exe)
    rundir, root = _fresh_dirs(base, "ours-auth" if auth else "ours")
    port = free_port()
    argv = [exe, "--port", str(port), "--bind", "127.0.0.1", "--root", root]
    env = dict(os.environ)
    env.pop("QUORVANE_S3_SECRET_KEY", None)
    if auth:
        argv += ["--access-key", AUTH_ACCESS]
        env["QUORVANE_S3_SECRET_KEY"] = AUTH_SECRET
    return _launch("ours-auth" if auth else "ours", argv, rundir, root, port, env=env)


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes auto;
pid {rundir}/nginx.pid;
error_log {rundir}/error.log warn;
{user}
events {{ worker_connections 4096; }}
http {{
    access_log off;
    log_not_found off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_max_body_size 0;
    client_body_temp_path {root}/.nginx-body;
    proxy_temp_path {rundir}/proxy;
    fastcgi_temp_path {rundir}/fastcgi;
    uwsgi_temp_path {rundir}/uwsgi;
    scgi_temp_path {rundir}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} backlog=1024;
        root {root};
        location / {{
            dav_methods PUT DELETE;
            create_full_put_path on;
            dav_access user:rw group:r all:r;
        }}
    }}
}}
"""


def start_nginx(base):
    exe = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(exe, os.X_OK):
        raise RuntimeError("nginx is missing: scripts/install-deps --bench")
    rundir, root = _fresh_dirs(base, "nginx")
    port = free_port()
    # Workers of a root master would drop to nobody and could not write the root.
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = os.path.join(rundir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(rundir=rundir, root=root, port=port, user=user))
    return _launch("nginx", [exe, "-c", conf, "-p", rundir, "-e", os.path.join(rundir, "error.log")],
                   rundir, root, port)


def s3rver_script():
    return os.path.join(BENCH, "node_modules", "s3rver", "bin", "s3rver.js")


def s3rver_version():
    try:
        with open(os.path.join(BENCH, "node_modules", "s3rver", "package.json")) as f:
            return json.load(f).get("version", "?")
    except OSError:
        return None


def start_s3rver(base):
    script = s3rver_script()
    if not os.path.exists(script):
        raise RuntimeError("s3rver is missing: scripts/install-deps --bench (npm ci in bench/)")
    rundir, root = _fresh_dirs(base, "s3rver")
    port = free_port()
    argv = [shutil.which("node") or "node", script, "-d", root, "-a", "127.0.0.1", "-p", str(port), "--silent",
            "--no-vhost-buckets"]
    return _launch("s3rver", argv, rundir, root, port)


def start_limit(base, build, own_stacks=False):
    """The bare server of the connection design (bench/limit_server.c)."""
    name = "limit-own" if own_stacks else "limit"
    exe = os.path.join(build, "bench", "qs3_limit_server")
    if not os.access(exe, os.X_OK):
        raise RuntimeError("%s is missing: build first (make build)" % exe)
    rundir, root = _fresh_dirs(base, name)
    port = free_port()
    argv = [exe, "--port", str(port)] + (["--own-stacks"] if own_stacks else [])
    return _launch(name, argv, rundir, root, port)


def start(name, base, build):
    if name == "ours":
        return start_ours(base, build)
    if name == "ours-auth":
        return start_ours(base, build, auth=True)
    if name == "nginx":
        return start_nginx(base)
    if name == "s3rver":
        return start_s3rver(base)
    if name in ("limit", "limit-own"):
        return start_limit(base, build, own_stacks=name == "limit-own")
    raise ValueError("unknown contender " + name)


def main(argv):
    if len(argv) >= 2 and argv[0] == "start":
        build = os.path.join(TOP, "build")
        base = os.path.join(tempfile.gettempdir(), "qs3-bench")
        rest = argv[2:]
        while rest:
            if rest[0] == "--build" and len(rest) > 1:
                build = os.path.abspath(rest[1])
            elif rest[0] == "--base" and len(rest) > 1:
                base = os.path.abspath(rest[1])
            else:
                print("contenders.py: unknown option " + rest[0], file=sys.stderr)
                return 2
            rest = rest[2:]
        c = start(argv[1], base, build)
        c.log.close()
        print(json.dumps(c.describe()))
        return 0
    if len(argv) == 2 and argv[0] == "stop":
        stop_pid(int(argv[1]))
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
