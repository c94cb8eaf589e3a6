#!/usr/bin/python3
"""A loopback TCP relay that writes what clients send and what the server answers.

usage: wire_log.py LISTEN_PORT TARGET_PORT LOGFILE [BODY_BYTES]

Each connection is relayed unchanged; the log gets the first BODY_BYTES
(default 600) bytes of each direction, non-printable bytes escaped, so that
request heads, body framing and error documents can be read afterwards.
"""
import socket
import sys
import threading

lock = threading.Lock()
seq = [0]


def shown(data):
    return data.decode("latin-1").encode("unicode_escape").decode("ascii").replace("\\r\\n", "\\r\\n\n")


def pump(src, dst, keep, buf):
    try:
        while True:
            d = src.recv(65536)
            if not d:
                break
            if len(buf) < keep:
                buf += d[:keep - len(buf)]
            dst.sendall(d)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay(client, target_port, log, keep):
    with lock:
        seq[0] += 1
        n = seq[0]
    up, down = bytearray(), bytearray()
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    t = threading.Thread(target=pump, args=(client, server, keep, up), daemon=True)
    t.start()
    pump(server, client, keep, down)
    t.join(60)
    client.close()
    server.close()
    with lock:
        log.write("==== %d request\n%s\n==== %d answer\n%s\n" % (n, shown(bytes(up)), n, shown(bytes(down))))
        log.flush()


def main():
    listen_port, target_port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    keep = int(sys.argv[4]) if len(sys.argv) > 4 else 600
    log = open(path, "w")
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", listen_port))
    ls.listen(64)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=relay, args=(c, target_port, log, keep), daemon=True).start()


if __name__ == "__main__":
    main()
