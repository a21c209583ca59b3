#!/usr/bin/env bash
# Archive jobs through the runtime against the test sshd, on a tree of 2,000 files (about 100 MiB,
# half text-like, half random) in 20 folders:
#   - pack: files.archive.begin, files.archive.status every 50 ms, then the zip downloaded by its
#     archiveId as the desktop reads it, beside `ssh host 'tar czf - -C tree .' > tree.tgz`;
#   - extract: the same tree as .tar.gz (the tar output above), files.archive.begin and status
#     every 50 ms until completed, beside `ssh host 'tar xzf tree.tgz -C out'`.
# Prints the times, the ratios and the runtime's peak resident memory above its idle size.
#   bench/archive.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
# Goals: pack <= 2 x tar's time, extract <= 4 x, runtime peak RSS <= 64 MiB above idle.
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
files=${BENCH_FILES:-2000}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
fixture=$repo/tests/fixtures/sshd_fixture.sh
require_built "$runtime_bin" "$load_bin"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "abench$$")
tmp=$(mktemp -d /tmp/kv-archive-bench.XXXXXX)
runtime_pid=
fixture_started=
remote_dir=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-archive-bench-$$
python3 - "$remote_dir/tree" "$files" <<'PY'
import base64, os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
words = [base64.b32encode(os.urandom(5)).decode().lower() for _ in range(4000)]
rng = random.Random(7)
for i in range(n):
    d = os.path.join(root, "dir%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%04d" % i), "wb") as f:
        if i % 2:
            f.write(os.urandom(50 * 1024))
        else:
            text = " ".join(rng.choice(words) for _ in range(9000)) + "\n"
            f.write(text.encode()[:50 * 1024])
PY
chown -R "$KEY_USER" "$remote_dir"

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
ssh_cmd=(ssh -q -i "$KEY_PATH" -p "$PORT" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes "$KEY_USER@$HOST")
seconds() {  # seconds COMMAND... -> wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
login=$(seconds "${ssh_cmd[@]}" true)
tar_pack=$(seconds sh -c "$(printf '%q ' "${ssh_cmd[@]}") 'tar czf - -C $remote_dir/tree .' > $tmp/tree.tgz")
cp "$tmp/tree.tgz" "$remote_dir/tree.tar.gz"
chown "$KEY_USER" "$remote_dir/tree.tar.gz"
tar_extract=$(seconds "${ssh_cmd[@]}" "mkdir $remote_dir/tar-out && tar xzf $remote_dir/tree.tar.gz -C $remote_dir/tar-out")

python3 - "$runtime_sock" "$runtime_pid" "$HOST" "$PORT" "$KEY_USER" "$KEY_PATH" "$fingerprint" "$remote_dir" \
  "$tmp/pack.zip" >"$tmp/figures" <<'PY'
import binascii, json, socket, sys, time

sock_path, pid, host, port, user, key, fingerprint, remote, local = sys.argv[1:]

def rpc(method, params):
    body = json.dumps({"method": method, "params": params}).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)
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

def kib(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])

def job(params):
    j = rpc("files.archive.begin", dict(params, sessionId=session))
    while True:
        st = rpc("files.archive.status", {"sessionId": session, "jobId": j["jobId"]})
        if st["state"] not in ("working", "cancelling"):
            return st
        time.sleep(0.05)

conn = rpc("connection.upsert", {"name": "bench", "host": host, "port": int(port), "user": user, "keyPath": key})
session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fingerprint})["id"]
rpc("files.list", {"sessionId": session, "path": remote})
idle = kib("VmRSS:")

start = time.monotonic()
st = job({"path": remote + "/tree", "action": "pack"})
if st["state"] != "completed":
    raise SystemExit(f"pack: {st}")
packed = time.monotonic() - start
d = rpc("files.download.begin", {"sessionId": session, "archiveId": st["archiveId"]})
offset = 0
with open(local, "wb") as f:
    while True:
        r = rpc("files.download.read", {"sessionId": session, "downloadId": d["downloadId"], "offset": offset})
        f.write(binascii.a2b_base64(r["data"]))
        offset = r["nextOffset"]
        if r["eof"]:
            break
pack = time.monotonic() - start

start = time.monotonic()
st = job({"path": remote + "/tree.tar.gz", "action": "extract", "name": "rt-out"})
if st["state"] != "completed":
    raise SystemExit(f"extract: {st}")
extract = time.monotonic() - start
peak = kib("VmHWM:")
print(pack, packed, extract, idle, peak, d["size"])
PY
read -r pack packed extract idle peak zip_bytes <"$tmp/figures"
unzip -tq "$tmp/pack.zip" >/dev/null || { echo "the pack does not pass unzip -t" >&2; exit 1; }
diff -r "$remote_dir/tar-out" "$remote_dir/rt-out" >/dev/null || { echo "the extraction differs from tar's" >&2; exit 1; }

awk -v n="$files" -v login="$login" -v tp="$tar_pack" -v te="$tar_extract" -v p="$pack" -v pj="$packed" \
  -v e="$extract" -v idle="$idle" -v peak="$peak" -v zb="$zip_bytes" -v tgz="$(stat -c %s "$tmp/tree.tgz")" 'BEGIN {
  printf "tree: %d files; zip %.1f MiB, tar.gz %.1f MiB; ssh login %.3f s (left in the tar times)\n", n, zb / 1048576, tgz / 1048576, login
  printf "pack:    runtime %.3f s (job %.3f s, then the download)   tar czf over ssh %.3f s   ratio %.2f (goal <= 2)\n", p, pj, tp, p / tp
  printf "extract: runtime %.3f s                                     tar xzf over ssh %.3f s   ratio %.2f (goal <= 4)\n", e, te, e / te
  printf "runtime memory: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (goal <= 64)\n", idle / 1024, peak / 1024, (peak - idle) / 1024
}'
