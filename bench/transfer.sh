#!/usr/bin/env bash
# Chunked transfers through the runtime against the test sshd, on one 256 MiB random file:
#   - download as the desktop does: one files.download.read per connection, each chunk base64
#     decoded and fed to a running SHA-256, checked against the runtime's digest at the end;
#     the client's own work is kept to what a native client pays (a strict binascii decode, the
#     reply read into one reused buffer, an upload chunk's base64 put into the request as it is,
#     which needs no escaping), and its share is printed apart;
#   - the same file with `sftp -B 262144 -R 1` (one 256 KiB request at a time: the ceiling of a
#     protocol that asks for one chunk at a time) and with plain `sftp`;
#   - upload in 256 KiB chunks (files.upload.begin, chunk, commit) and with `sftp put`;
#   - 50 files.list of an empty folder: the one SFTP channel that each upload chunk pays.
# Login time (an `sftp` run with an empty batch) is taken off the sftp figures. Prints MiB/s, the
# ratios and the runtime's peak resident memory.
#   bench/transfer.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
# Goals: download >= 0.6 x the one-at-a-time sftp; upload >= 0.8 x (256 KiB / files.list median).
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
mib=${BENCH_MIB:-256}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
fixture=$repo/tests/fixtures/sshd_fixture.sh
require_built "$runtime_bin" "$load_bin"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "tbench$$")
tmp=$(mktemp -d /tmp/kv-transfer-bench.XXXXXX)
runtime_pid=
fixture_started=
remote_dir=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-transfer-bench-$$
install -d -o "$KEY_USER" -m 0755 "$remote_dir" "$remote_dir/empty" "$remote_dir/up"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$remote_dir/source.bin"
chown "$KEY_USER" "$remote_dir/source.bin"
expected=$(sha256sum "$remote_dir/source.bin" | cut -c1-64)

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
sftp_opts=(-q -i "$KEY_PATH" -P "$PORT" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes)
seconds() {  # seconds COMMAND... -> wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
: >"$tmp/empty.batch"
login=$(for _ in 1 2 3; do seconds sftp "${sftp_opts[@]}" -b "$tmp/empty.batch" "$KEY_USER@$HOST"; echo; done | median)
echo "get $remote_dir/source.bin $tmp/sftp-one.bin" >"$tmp/get.batch"
sftp_one=$(seconds sftp "${sftp_opts[@]}" -B 262144 -R 1 -b "$tmp/get.batch" "$KEY_USER@$HOST")
echo "get $remote_dir/source.bin $tmp/sftp-plain.bin" >"$tmp/get.batch"
sftp_plain=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/get.batch" "$KEY_USER@$HOST")
echo "put $tmp/sftp-plain.bin $remote_dir/up/sftp-put.bin" >"$tmp/put.batch"
sftp_put=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/put.batch" "$KEY_USER@$HOST")
rm -f "$tmp/sftp-one.bin"

# The desktop's side of the protocol: one request per connection, JSON replies, base64 chunks.
# Its allocator keeps freed memory for the next chunk (each chunk's base64 text is a fresh 350 KB
# object, and fresh pages cost this client more than the encoding itself).
GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456 \
python3 - "$runtime_sock" "$HOST" "$PORT" "$KEY_USER" "$KEY_PATH" "$fingerprint" "$remote_dir" "$expected" \
  "$tmp/sftp-plain.bin" >"$tmp/figures" <<'PY'
import binascii, hashlib, json, socket, statistics, sys, time

sock_path, host, port, user, key, fingerprint, remote, expected, local = sys.argv[1:]
buf = bytearray(4 << 20)  # one reply buffer for all requests (a fresh 1 MiB per recv costs page faults)
client_time = 0.0  # the client's own encoding and decoding, in the timed loops

def rpc(method, params, data=None):
    """One request per connection; `data` is base64 bytes put in params as they are."""
    body = [json.dumps({"method": method, "params": params}).encode()]
    if data is not None:  # base64 needs no JSON escaping: the same bytes json.dumps would write
        body = [body[0][:-2], b', "data": "', data, b'"}}']
    size = sum(len(b) for b in body)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(sock_path)
    s.sendall(b"POST /rpc HTTP/1.1\r\nHost: l\r\nX-Pelkin-Actor: human\r\nConnection: close\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size)
    for piece in body:
        s.sendall(piece)
    view, got = memoryview(buf), 0
    while True:
        if got == len(buf):
            raise SystemExit(f"{method}: reply larger than {len(buf)} bytes")
        n = s.recv_into(view[got:])
        if not n:
            break
        got += n
    s.close()
    reply = json.loads(view[bytes(view[:got]).index(b"\r\n\r\n") + 4:got].tobytes())
    if "error" in reply:
        raise SystemExit(f"{method}: {reply['error']}")
    return reply["result"]

conn = rpc("connection.upsert", {"name": "bench", "host": host, "port": int(port), "user": user, "keyPath": key})
session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fingerprint})["id"]

start = time.monotonic()
d = rpc("files.download.begin", {"sessionId": session, "path": remote + "/source.bin"})
digest, offset, size = hashlib.sha256(), 0, d["size"]
while True:
    r = rpc("files.download.read", {"sessionId": session, "downloadId": d["downloadId"], "offset": offset})
    t = time.monotonic()
    digest.update(binascii.a2b_base64(r["data"], strict_mode=True))
    client_time += time.monotonic() - t
    offset = r["nextOffset"]
    if r["eof"]:
        break
download = time.monotonic() - start
download_client, client_time = client_time, 0.0
if r["sha256"] != digest.hexdigest() or r["sha256"] != expected:
    raise SystemExit("the download's digest does not match")

lists = []
for _ in range(50):
    t = time.monotonic()
    rpc("files.list", {"sessionId": session, "path": remote + "/empty"})
    lists.append(time.monotonic() - t)

with open(local, "rb") as f:
    content = f.read()
whole = memoryview(content)  # chunks are encoded from slices of it, without a copy
start = time.monotonic()
u = rpc("files.upload.begin", {"sessionId": session, "path": remote + "/up", "name": "runtime.bin", "size": len(content)})
for at in range(0, len(content), 262144):
    t = time.monotonic()
    data = binascii.b2a_base64(whole[at:at + 262144], newline=False)
    client_time += time.monotonic() - t
    rpc("files.upload.chunk", {"sessionId": session, "uploadId": u["uploadId"], "offset": at}, data)
rpc("files.upload.commit", {"sessionId": session, "uploadId": u["uploadId"]})
upload = time.monotonic() - start
print(download, upload, statistics.median(lists), download_client, client_time)
PY
read -r download upload list_median download_client upload_client <"$tmp/figures"
cmp -s "$tmp/sftp-plain.bin" "$remote_dir/up/runtime.bin" || { echo "the uploaded file differs" >&2; exit 1; }
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$runtime_pid/status")

awk -v mib="$mib" -v login="$login" -v one="$sftp_one" -v plain="$sftp_plain" -v put="$sftp_put" \
  -v dl="$download" -v ul="$upload" -v list="$list_median" -v peak="$peak" \
  -v dlc="$download_client" -v ulc="$upload_client" 'BEGIN {
  one -= login; plain -= login; put -= login
  printf "file of %d MiB; sftp login %.0f ms (taken off the sftp figures)\n", mib, login * 1000
  printf "download, runtime (desktop style):  %7.1f MiB/s\n", mib / dl
  printf "download, sftp -B 262144 -R 1:      %7.1f MiB/s\n", mib / one
  printf "download, sftp:                     %7.1f MiB/s\n", mib / plain
  printf "upload, runtime (256 KiB chunks):   %7.1f MiB/s\n", mib / ul
  printf "upload, sftp put:                   %7.1f MiB/s\n", mib / put
  printf "files.list of an empty folder:      %7.1f ms median of 50\n", list * 1000
  goal_ul = 0.8 * 0.25 / list
  printf "download / one-at-a-time sftp: %.2f (goal >= 0.6)\n", one / dl
  printf "download / sftp:               %.2f\n", plain / dl
  printf "upload: %.1f MiB/s against the goal 0.8 x 256 KiB / files.list = %.1f MiB/s (%.2f)\n", mib / ul, goal_ul, (mib / ul) / goal_ul
  printf "upload / sftp put:             %.2f\n", put / ul
  printf "client base64 work: download %.0f ms, upload %.0f ms (included above)\n", dlc * 1000, ulc * 1000
  printf "runtime peak RSS: %.1f MiB\n", peak / 1024
}'
