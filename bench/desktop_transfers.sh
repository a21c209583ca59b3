#!/usr/bin/env bash
# Desktop transfers end to end against the test sshd, on one 256 MiB random file: a download
# through download_start (the runtime's chunks written to a temporary file, hashed, checked and
# moved into place) and an upload through uploads_select + upload_start (the file read from its
# open handle, sent in 256 KiB chunks, committed), both driven through the headless driver and
# timed from the command to the final state seen by polling every 10 ms; beside `sftp` get and put
# of the same file (login time taken off). Prints the four rates in MiB/s and both ratios.
#
#   bench/desktop_transfers.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
#
# The desktop accepts only the user's own socket, so the run happens in a private mount namespace
# (desktop/tests/isolate.sh) with a runtime of its own. Goal: desktop >= 0.5 x sftp each way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${KV_DESKTOP_ISOLATED:-} ]]; then
  exec "$root/desktop/tests/isolate.sh" "$0" "$@"
fi
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

build=${1:-$root/build}
mib=${BENCH_MIB:-256}
driver=$build/app/kestrelvane-desktop-driver
require_built "$driver" "$build/app/binaries/kestrelvane-runtime"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

tmp=$(mktemp -d /tmp/kv-desktop-transfers.XXXXXX)
runtime_pid=
fixture_started=
remote_dir=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$root/tests/fixtures/sshd_fixture.sh"
home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-desktop-transfers-$$
install -d -o "$KEY_USER" -m 0755 "$remote_dir" "$remote_dir/up"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$remote_dir/source.bin"
chown "$KEY_USER" "$remote_dir/source.bin"
mkdir "$tmp/local"

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
sftp_opts=(-q -i "$KEY_PATH" -P "$PORT" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes)
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
: >"$tmp/empty.batch"
login=$(for _ in 1 2 3; do seconds sftp "${sftp_opts[@]}" -b "$tmp/empty.batch" "$KEY_USER@$HOST"; echo; done | median)
echo "get $remote_dir/source.bin $tmp/sftp.bin" >"$tmp/get.batch"
sftp_get=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/get.batch" "$KEY_USER@$HOST")
echo "put $tmp/sftp.bin $remote_dir/up/sftp-put.bin" >"$tmp/put.batch"
sftp_put=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/put.batch" "$KEY_USER@$HOST")

XDG_DATA_HOME=$tmp/data python3 - "$driver" "$HOST" "$PORT" "$KEY_USER" "$KEY_PATH" "$fingerprint" "$remote_dir" \
  "$tmp/local" "$tmp/sftp.bin" >"$tmp/figures" <<'PY'
import json, os, socket, struct, subprocess, sys, threading, time

driver, host, port, user, key, fingerprint, remote, local, source = sys.argv[1:]
proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
replies, cv, counter = {}, threading.Condition(), [0]

def reader():
    for raw in proc.stdout:
        msg = json.loads(raw)
        if msg.get("id") is not None:
            with cv:
                replies[msg["id"]] = msg
                cv.notify_all()
threading.Thread(target=reader, daemon=True).start()

def line(obj):
    proc.stdin.write((json.dumps(obj) + "\n").encode())
    proc.stdin.flush()

def call(cmd, args):
    i = counter[0] = counter[0] + 1
    line({"id": i, "window": "main", "cmd": cmd, "args": args})
    with cv:
        cv.wait_for(lambda: i in replies, 600)
        r = replies.pop(i)
    if "ok" not in r:
        raise SystemExit(f"{cmd}: {r}")
    return r["ok"]

def rpc(method, params):
    r = call("runtime_request", {"method": method, "params": params})
    if "error" in r:
        raise SystemExit(f"{method}: {r['error']}")
    return r["result"]

def until_final(cmd, sid):
    while True:
        s = call(cmd, {"id": sid})
        if s["state"] in ("completed", "failed", "cancelled"):
            if s["state"] != "completed":
                raise SystemExit(f"{cmd}: {s}")
            return
        time.sleep(0.01)

conn = rpc("connection.upsert", {"name": "bench", "host": host, "port": int(port), "user": user, "keyPath": key})
session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fingerprint})["id"]

target = os.path.join(local, "download.bin")
line({"dialog": {"save": target}})
start = time.monotonic()
d = call("download_start", {"sessionId": session, "path": remote + "/source.bin"})
until_final("download_status", d["id"])
download = time.monotonic() - start

line({"dialog": {"open": [source]}})
start = time.monotonic()
sel = call("uploads_select", {})
u = call("upload_start", {"selectionId": sel["files"][0]["id"], "sessionId": session, "remoteDir": remote + "/up"})
until_final("upload_status", u["id"])
upload = time.monotonic() - start

uid = os.getuid()
base = f"/run/user/{uid}" if os.path.isdir(f"/run/user/{uid}") else f"/tmp/kestrelvane-{uid}"
with socket.socket(socket.AF_UNIX) as s:
    s.connect(f"{base}/Kestrelvane-{uid}")
    runtime = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
proc.stdin.close()
proc.wait(timeout=60)
print(download, upload, runtime)
PY
read -r download upload runtime_pid <"$tmp/figures"
cmp -s "$remote_dir/source.bin" "$tmp/local/download.bin" || { echo "the downloaded file differs" >&2; exit 1; }
cmp -s "$tmp/sftp.bin" "$remote_dir/up/sftp.bin" || { echo "the uploaded file differs" >&2; exit 1; }

awk -v mib="$mib" -v login="$login" -v get="$sftp_get" -v put="$sftp_put" -v dl="$download" -v ul="$upload" 'BEGIN {
  g = mib / (get - login); p = mib / (put - login); d = mib / dl; u = mib / ul
  printf "download_start:  %8.1f MiB/s\n", d
  printf "sftp get:        %8.1f MiB/s\n", g
  printf "upload_start:    %8.1f MiB/s\n", u
  printf "sftp put:        %8.1f MiB/s\n", p
  printf "download / sftp get: %.2f (goal >= 0.5)\n", d / g
  printf "upload / sftp put:   %.2f (goal >= 0.5)\n", u / p
}'
