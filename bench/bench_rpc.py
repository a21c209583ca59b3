"""One RPC call to the runtime's socket as the human actor, for the benchmark scripts' Python parts
(sys.path gets bench/ first): rpc(SOCKET, METHOD, PARAMS) -> the result, or the script ends with
the error."""
import json
import socket


def rpc(sock_path, method, params, timeout=320):
    body = json.dumps({"method": method, "params": params}).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(b"POST /rpc HTTP/1.1\r\nHost: l\r\nX-Pelkin-Actor: human\r\nConnection: close\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    chunks = []
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        chunks.append(b)
    s.close()
    raw = b"".join(chunks)
    reply = json.loads(raw[raw.index(b"\r\n\r\n") + 4:])
    if "error" in reply:
        raise SystemExit(f"{method}: {reply['error']}")
    return reply["result"]
