#!/usr/bin/python3
"""Runs every real-client scenario against quorvane-s3d, with authentication on and off
(the clients of AUTH_ONLY with authentication on only).

usage: run.py [PATH/TO/quorvane-s3d] [--only CLIENT[,CLIENT...]] [--mode auth|anon] [--jobs N] [--keep] [--wire]
       run.py --endpoint http://HOST:PORT [--only ...] [--jobs N] [--keep]

--endpoint runs the scenarios, authentication on, against a server that is
already running there (one behind a load balancer, say) instead of starting
one; its key pair comes from QS3_ACCESS_KEY and QS3_SECRET_KEY.

--wire puts wire_log.py between the clients and each server and keeps its log
(wire-MODE.log in the kept directory): what each client sent and what it got back.

Starts one server per mode on a free loopback port with a fresh temporary root,
runs the scenario of each client against it and prints one line per step:
    PASS <client> <mode> <step>
    FAIL <client> <mode> <step>: <detail>
    SKIP <client> <mode> <step>: <reason>
    XFAIL <client> <mode> <step>: <detail>     (listed in KNOWN_GAPS)
    XPASS <client> <mode> <step>               (listed in KNOWN_GAPS but passed: take it off the list)
then "clients: N passed, M failed, K skipped" and exits 1 on any FAIL.
"""
import concurrent.futures
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

ACCESS_KEY = "QS3CLIENTSUITEKEY"
SECRET_KEY = "client-suite-secret/with+odd=chars"

# client name -> command line (the scenario file is looked up in this directory)
CLIENTS = {
    "aws": ["/bin/bash", "aws.sh"],
    "boto3": ["/usr/bin/python3", "boto3_scenario.py"],
    "s3cmd": ["/bin/bash", "s3cmd.sh"],
    "rclone": ["/bin/bash", "rclone.sh"],
    "jssdk": ["/usr/bin/node", "js_sdk.mjs"],
    "minio": ["/usr/bin/node", "minio.mjs"],
    "s3fs": ["/bin/bash", "s3fs.sh"],
    "restic": ["/bin/bash", "restic.sh"],
    "gdal": ["/usr/bin/python3", "gdal_scenario.py"],
    "gosdk": ["/bin/bash", "go_sdk.sh"],
    "curl": ["/bin/bash", "curl_sigv4.sh"],
    "smartopen": ["/usr/bin/python3", "smart_open_scenario.py"],
}

# Clients whose scenarios run with authentication on only: what they add is how they sign and
# what they send signed; the anonymous paths are the other clients' to cover.
AUTH_ONLY = {"s3fs", "restic", "gdal", "gosdk", "curl", "smartopen"}

# Steps that fail for a server feature still being built. Each entry is
# (client, mode or "*", step) -> what is missing. A listed step that fails
# prints XFAIL and does not fail the run; one that passes prints XPASS.
# Keep it empty unless a client is known to be wrong.
KNOWN_GAPS = {}

SCENARIO_TIMEOUT = 150


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    def __init__(self, binary, mode, tmp):
        self.mode = mode
        self.access_key, self.secret_key = ACCESS_KEY, SECRET_KEY
        self.root = os.path.join(tmp, "root-" + mode)
        self.log = os.path.join(tmp, "server-" + mode + ".log")
        self.proc = None
        self.relay = None
        env = dict(os.environ)
        env.pop("QUORVANE_S3_SECRET_KEY", None)
        args = [binary, "--root", self.root]
        if mode == "auth":
            args += ["--access-key", ACCESS_KEY]
            env["QUORVANE_S3_SECRET_KEY"] = SECRET_KEY
        for _ in range(5):
            self.port = free_port()
            logf = open(self.log, "w")
            self.proc = subprocess.Popen(args + ["--port", str(self.port)], stdout=logf,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
            logf.close()
            if wait_listening(self.port, self.proc, time.monotonic() + 10):
                self.client_port = self.port
                return
            self.stop()
        raise RuntimeError("quorvane-s3d (%s) did not start; see %s" % (mode, self.log))

    def relay_through_wire_log(self, tmp):
        port = free_port()
        self.relay = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "wire_log.py"), str(port),
                                       str(self.port), os.path.join(tmp, "wire-%s.log" % self.mode), "2000"],
                                      stdin=subprocess.DEVNULL)
        if not wait_listening(port, self.relay, time.monotonic() + 10):
            raise RuntimeError("wire_log.py did not start")
        self.client_port = port

    def stop(self):
        if self.relay and self.relay.poll() is None:
            self.relay.terminate()
            self.relay.wait()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class External:
    """A server this run did not start: reached at endpoint, never stopped."""

    def __init__(self, endpoint):
        self.mode = "auth"
        self.endpoint = endpoint.rstrip("/")
        self.host = self.endpoint.split("://", 1)[-1]
        self.access_key = os.environ.get("QS3_ACCESS_KEY", "")
        self.secret_key = os.environ.get("QS3_SECRET_KEY", "")
        if not self.access_key or not self.secret_key:
            raise RuntimeError("--endpoint needs QS3_ACCESS_KEY and QS3_SECRET_KEY")

    def stop(self):
        pass


def make_data(d):
    """Shared inputs of every scenario: name -> (path, sha256 hex)."""
    sizes = {"small": 3001, "medium": 300 * 1024 + 17, "big": 20 * 1024 * 1024}
    out = {}
    for name, size in sizes.items():
        path = os.path.join(d, name + ".bin")
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        out[name] = (path, hashlib.sha256(data).hexdigest())
    return out


def run_scenario(client, server, tmp, data, build_dir):
    work = os.path.join(tmp, "work-%s-%s" % (client, server.mode))
    os.makedirs(work)
    env = dict(os.environ)
    for k in list(env):
        if k.startswith(("AWS_", "RCLONE_", "S3CMD")):
            del env[k]
    endpoint = getattr(server, "endpoint", None) or "http://127.0.0.1:%d" % server.client_port
    env.update({
        "QS3_ENDPOINT": endpoint,
        "QS3_HOST": endpoint.split("://", 1)[-1],
        "QS3_MODE": server.mode,
        "QS3_ACCESS_KEY": server.access_key if server.mode == "auth" else "",
        "QS3_SECRET_KEY": server.secret_key if server.mode == "auth" else "",
        "QS3_BUCKET": "qs3-%s" % client,
        "QS3_WORK": work,
        "QS3_BUILD": build_dir,
        "HOME": work,
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    for name, (path, sha) in data.items():
        env["QS3_%s" % name.upper()] = path
        env["QS3_%s_SHA256" % name.upper()] = sha
    errlog = os.path.join(tmp, "%s-%s.stderr" % (client, server.mode))
    started = time.monotonic()
    with open(errlog, "w") as ef:
        try:
            p = subprocess.run(CLIENTS[client], cwd=HERE, env=env, stdout=subprocess.PIPE, stderr=ef,
                               stdin=subprocess.DEVNULL, timeout=SCENARIO_TIMEOUT)
            out, rc = p.stdout.decode("utf-8", "replace"), p.returncode
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode("utf-8", "replace")
            rc = "timeout after %d s" % SCENARIO_TIMEOUT
    return client, server.mode, out, rc, errlog, time.monotonic() - started


def known_gap(client, mode, step):
    return KNOWN_GAPS.get((client, mode, step)) or KNOWN_GAPS.get((client, "*", step))


def report(client, mode, out, rc, errlog, counts, keep_logs):
    lines = []
    done = False
    for line in out.split("\n"):
        word, _, rest = line.partition(" ")
        step, _, detail = rest.partition(": ")
        if word == "DONE":
            done = True
        elif word == "PASS":
            if known_gap(client, mode, step):
                lines.append("XPASS %s %s %s" % (client, mode, step))
                counts["xpass"] += 1
            else:
                lines.append("PASS %s %s %s" % (client, mode, step))
            counts["pass"] += 1
        elif word == "FAIL":
            if known_gap(client, mode, step):
                lines.append("XFAIL %s %s %s: %s" % (client, mode, step, detail))
                counts["xfail"] += 1
            else:
                lines.append("FAIL %s %s %s: %s" % (client, mode, step, detail))
                counts["fail"] += 1
        elif word == "SKIP":
            lines.append("SKIP %s %s %s: %s" % (client, mode, step, detail))
            counts["skip"] += 1
        elif line.strip():
            lines.append("  | " + line)
    if not done or rc != 0:
        lines.append("FAIL %s %s scenario: did not finish (exit %s); stderr in %s" % (client, mode, rc, errlog))
        counts["fail"] += 1
        keep_logs[0] = True
    print("\n".join(lines), flush=True)


def main(argv):
    binary = None
    only = list(CLIENTS)
    modes = ["auth", "anon"]
    jobs = 8
    keep = False
    wire = False
    endpoint = None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--only":
            i += 1
            only = argv[i].split(",")
        elif a == "--mode":
            i += 1
            modes = [argv[i]]
        elif a == "--jobs":
            i += 1
            jobs = int(argv[i])
        elif a == "--keep":
            keep = True
        elif a == "--endpoint":
            i += 1
            endpoint = argv[i]
        elif a == "--wire":
            keep = wire = True
        elif a in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            binary = a
        i += 1
    if binary is None and endpoint is None:
        for cand in ("build/quorvane-s3d", "build/tools/quorvane-s3d/quorvane-s3d"):
            if os.access(os.path.join(ROOT, cand), os.X_OK):
                binary = os.path.join(ROOT, cand)
                break
    if endpoint is None and (binary is None or not os.access(binary, os.X_OK)):
        print("run.py: no quorvane-s3d binary (give its path as the argument)", file=sys.stderr)
        return 2
    for c in only:
        if c not in CLIENTS:
            print("run.py: unknown client %s" % c, file=sys.stderr)
            return 2
    if "jssdk" in only or "minio" in only:
        if not os.path.isdir(os.path.join(HERE, "node_modules")):
            print("run.py: tests/clients/node_modules is missing: run scripts/install-deps --clients", file=sys.stderr)
            return 2

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="qs3-clients-")
    keep_logs = [False]
    counts = {"pass": 0, "fail": 0, "skip": 0, "xfail": 0, "xpass": 0}
    servers = []
    try:
        data_dir = os.path.join(tmp, "data")
        os.makedirs(data_dir)
        data = make_data(data_dir)
        if endpoint:
            servers.append(External(endpoint))
        for m in modes if not endpoint else []:
            servers.append(Server(binary, m, tmp))
            if wire:
                servers[-1].relay_through_wire_log(tmp)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            # client-major order starts the slowest scenarios (aws cli) first
            # Programs built for a scenario (the Go SDK's) are kept beside the server binary,
            # so that a second run builds nothing again.
            build_dir = os.path.dirname(os.path.abspath(binary)) if binary else tmp
            futs = [pool.submit(run_scenario, c, s, tmp, data, build_dir) for c in only for s in servers
                    if s.mode == "auth" or c not in AUTH_ONLY]
            for f in concurrent.futures.as_completed(futs):
                client, mode, out, rc, errlog, secs = f.result()
                report(client, mode, out, rc, errlog, counts, keep_logs)
                print("# %s %s took %.1f s" % (client, mode, secs), flush=True)
    finally:
        for s in servers:
            s.stop()
        if keep:
            print("# everything kept in %s" % tmp)
        elif counts["fail"] or keep_logs[0]:
            # the logs tell what went wrong; the objects and roots are only bulk
            for name in os.listdir(tmp):
                if not name.endswith((".log", ".stderr")):
                    shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            print("# logs kept in %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if counts["xfail"] or counts["xpass"]:
        print("known gaps: %d xfail, %d xpass" % (counts["xfail"], counts["xpass"]))
    print("# suite took %.1f s" % (time.monotonic() - started))
    print("clients: %d passed, %d failed, %d skipped" % (counts["pass"], counts["fail"], counts["skip"]))
    return 1 if counts["fail"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
