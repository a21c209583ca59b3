#!/usr/bin/env python3
"""A scripted stand-in for the runtime on a Unix socket, for failures the real one cannot produce.

    fake_runtime.py SOCKET SCRIPT LOG [--mode 0600] [--chown UID] [--serve-as UID]

SCRIPT is a JSON file read again for every request: {"<method>": reply, ...}, where a reply is
{"status": 200, "body": "<raw body>", "delay": seconds, "pad": {"size": N, "within": "<body with @PAD@>"},
"closeAfter": seconds (the connection is closed that long after the reply)}.
A method not in the script gets {"result": {}}. LOG gets one JSON line per request
({"conn", "method", "params", "actor", "client"}) and one per closed connection ({"closed", "bytes"}).
The server's listening socket is made before the privileges are dropped with --serve-as, so the
socket file stays root's while the serving process runs as another user.
"""
import json
import os
import socket
import sys
import threading
import time

args = sys.argv[1:]
path, script_path, log_path = args[0], args[1], args[2]
opts = dict(zip(args[3::2], args[4::2]))
log_lock = threading.Lock()


def log(entry):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def reply_for(method):
    try:
        with open(script_path) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    return script.get(method, {"body": '{"result":{}}'})


def body_of(spec):
    if "pad" in spec:
        within, size = spec["pad"]["within"], spec["pad"]["size"]
        fill = size - (len(within.encode()) - len("@PAD@"))
        return within.replace("@PAD@", "a" * fill).encode()
    return spec.get("body", "").encode()


def serve(conn, n):
    total = 0
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                total += len(chunk)
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0"))
            while len(buf) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                total += len(chunk)
                buf += chunk
            body, buf = buf[:length], buf[length:]
            try:
                req = json.loads(body)
            except ValueError:
                req = {}
            method = req.get("method", "")
            log({"conn": n, "method": method, "params": req.get("params"), "actor": headers.get("x-pelkin-actor"),
                 "client": headers.get("x-pelkin-client")})
            spec = reply_for(method)
            time.sleep(spec.get("delay", 0))
            out = body_of(spec)
            status = spec.get("status", 200)
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (status, len(out)) + out)
            if "closeAfter" in spec:  # an idle limit of its own: the client is not told
                time.sleep(spec["closeAfter"])
                return
    except OSError:
        pass
    finally:
        log({"closed": n, "bytes": total})
        conn.close()


def main():
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o077)
    s.bind(path)
    os.umask(old)
    os.chmod(path, int(opts.get("--mode", "0600"), 8))
    if "--chown" in opts:
        os.chown(path, int(opts["--chown"]), -1)
    if "--serve-as" in opts:
        uid = int(opts["--serve-as"])
        os.setgid(uid)
        os.setuid(uid)
    s.listen(16)  # the peer credentials a client reads are those of this call
    print("ready", flush=True)
    n = 0
    while True:
        conn, _ = s.accept()
        n += 1
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


main()
