#!/usr/bin/env bash
# Round trips per file operation over a slow link: the test sshd on a host behind a link delayed
# with a vde hub and wirefilter (tests/fixtures/delayed_link.sh, in network namespaces this script
# makes), the runtime on the near side, and OpenSSH's `sftp` beside it on the same link. Each
# operation's wall time is divided by the link's round trip (a TCP connect to the server, median of
# 9), so the figures are round trips:
#   - files.list of a folder of 5,000 entries          / sftp ls -1
#   - files.write of a small file (a save)              / sftp put of it
#   - an upload of 8 chunks of 256 KiB (begin, chunks, commit) / sftp put of the 2 MiB
#   - a download of 3 chunks (begin and the reads)      / sftp get, and sftp -R 1 -B 262144
#   - a pack of 2,000 files of 100 bytes (the job, until it has ended) / sftp get -r, which takes
#     one file at a time (about 4 round trips a file): measured on 50 of them, times 40
#   - a pack of the same 2,000 files in 40 folders of 50                / the same sftp figure
# The sftp figures have the login (an `sftp` run with an empty batch) taken off. Beside each the
# floor that the file service's rules leave (see `floors` below).
#   bench/slow_link.sh [BUILD_DIR] [LABEL=OTHER_BUILD_DIR…]   (needs root)
# Other builds' runtimes run the same operations on the same link, for before/after figures.
# Environment: BENCH_DELAY_MS (100: milliseconds each way), BENCH_ROUNDS (3: medians).
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
[[ $(id -u) -eq 0 ]] || { echo "the link and the sshd fixture need root" >&2; exit 2; }
# The link's near end is a link of this script's own network namespace.
if [[ -z ${KV_BENCH_NETNS:-} ]]; then
  # shellcheck disable=SC2016  # the inner shell expands them
  exec unshare --net bash -c 'ip link set lo up && KV_BENCH_NETNS=1 exec bash "$0" "$@"' "$0" "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
shift || true
delay=${BENCH_DELAY_MS:-100}
rounds=${BENCH_ROUNDS:-3}
load_bin=$build/bin/http_load
link_script=$repo/tests/fixtures/delayed_link.sh
labels=(after)
builds=("$build")
for other in "$@"; do
  label=before
  [[ $other == *=* ]] && { label=${other%%=*}; other=${other#*=}; }
  labels+=("$label")
  builds+=("$other")
done
for b in "${builds[@]}"; do require_built "$b/bin/kestrelvane-runtime"; done
require_built "$load_bin"

tmp=$(mktemp -d /tmp/kv-slow-link-bench.XXXXXX)
runtime_pid=
pids=()
socks=()
fixture_started=
remote_dir=
cleanup() {
  local pid sock
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  for sock in "${socks[@]}"; do [[ -S $sock ]] && rm -f "$sock"; done
  # The server first, while its namespace is still there; the link before $tmp goes.
  [[ -n $fixture_started ]] && { timeout 20 "$tmp/far-sshd.sh" stop "$tmp/sshd" || true; }
  fixture_started=
  timeout 20 bash "$link_script" stop "$tmp/link" || true
  bench_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$tmp/link"
KV_FIXTURE_OWNER_PID=$$ bash "$link_script" start "$tmp/link" "$delay"
# shellcheck source=/dev/null
source "$tmp/link/link.env"
# The sshd fixture, started in the far host's namespace (start_fixture runs "$fixture start DIR").
cat >"$tmp/far-sshd.sh" <<EOF
#!/bin/sh
exec bash $(printf %q "$link_script") exec $(printf %q "$tmp/link") env SSHD_LISTEN=$FAR_ADDR bash $(printf %q "$repo/tests/fixtures/sshd_fixture.sh") "\$@"
EOF
chmod +x "$tmp/far-sshd.sh"
start_fixture "$tmp/far-sshd.sh"

for ((i = 0; i < ${#labels[@]}; i++)); do
  sock=$(runtime_socket "slbench$$-$i")
  socks+=("$sock")
  start_runtime "${builds[i]}/bin/kestrelvane-runtime" "$sock" "$tmp/data-$i" "$tmp/runtime-$i.log" "$load_bin"
  pids+=("$runtime_pid")
  runtime_pid=
done

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-slow-link-bench-$$
python3 - "$remote_dir" "$tmp/local" <<'PY'
import os, sys
remote, local = sys.argv[1:]
os.makedirs(remote + "/big")
for i in range(5000):
    open("%s/big/entry-%05d.txt" % (remote, i), "wb").close()
os.makedirs(remote + "/small")
os.makedirs(remote + "/fifty")
for i in range(2000):
    for d in ("small", "fifty") if i < 50 else ("small",):
        with open("%s/%s/note%04d.txt" % (remote, d, i), "wb") as f:
            f.write(b"%-99d\n" % i)
for i in range(2000):
    folder = "%s/folders/part%02d" % (remote, i // 50)
    os.makedirs(folder, exist_ok=True)
    with open("%s/note%04d.txt" % (folder, i), "wb") as f:
        f.write(b"%-99d\n" % i)
os.makedirs(remote + "/up")
with open(remote + "/three.bin", "wb") as f:
    f.write(os.urandom(3 * 262144))
with open(remote + "/save.txt", "wb") as f:
    f.write(b"saved text\n")
os.makedirs(local)
with open(local + "/eight.bin", "wb") as f:
    f.write(os.urandom(8 * 262144))
with open(local + "/save.txt", "wb") as f:
    f.write(b"saved text\n")
PY
chown -R "$KEY_USER" "$remote_dir"
chmod -R a+rX "$tmp/local"

rtt=$(python3 - "$HOST" "$PORT" <<'PY'
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(9):
    t = time.monotonic()
    socket.create_connection((host, port), timeout=30).close()
    times.append(time.monotonic() - t)
print(sorted(times)[4])
PY
)

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
sftp_cmd=(sftp -q -i "$KEY_PATH" -P "$PORT" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes)
seconds() {  # seconds COMMAND... -> wall time of the command (its output dropped)
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
sftp_batch() {  # sftp_batch LINE… -> wall time of one sftp run of those commands
  printf '%s\n' "$@" >"$tmp/batch"
  seconds "${sftp_cmd[@]}" -b "$tmp/batch" "$KEY_USER@$HOST"
}

# One round of a runtime's operations: runtime_round SOCKET TAG -> "list save upload download pack folders"
runtime_round() {
  PYTHONPATH="$repo/bench" python3 - "$1" "$HOST" "$PORT" "$KEY_USER" "$KEY_PATH" "$fingerprint" "$remote_dir" "$tmp/local" "$2" <<'PY'
import base64, sys, time

import bench_rpc

sock_path, host, port, user, key, fingerprint, remote, local, tag = sys.argv[1:]

def rpc(method, params):
    return bench_rpc.rpc(sock_path, method, params)

def timed(f):
    t = time.monotonic()
    f()
    return time.monotonic() - t

conn = rpc("connection.upsert", {"name": "bench", "host": host, "port": int(port), "user": user, "keyPath": key})
session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fingerprint})["id"]
call = lambda method, **p: rpc(method, dict(p, sessionId=session))

def listing():
    n = len(call("files.list", path=remote + "/big")["entries"])
    assert n == 5000, n

revision = call("files.read", path=remote + "/save.txt")["revision"]
def save():
    global revision
    revision = call("files.write", path=remote + "/save.txt", content="saved " + tag + "\n", revision=revision)["revision"]

data = open(local + "/eight.bin", "rb").read()
def upload():
    u = call("files.upload.begin", path=remote + "/up", name="rt-" + tag, size=len(data))
    for at in range(0, len(data), 262144):
        call("files.upload.chunk", uploadId=u["uploadId"], offset=at,
             data=base64.b64encode(data[at:at + 262144]).decode())
    call("files.upload.commit", uploadId=u["uploadId"])

def download():
    d = call("files.download.begin", path=remote + "/three.bin")
    offset = 0
    while True:
        r = call("files.download.read", downloadId=d["downloadId"], offset=offset)
        offset = r["nextOffset"]
        if r["eof"]:
            break
    assert offset == 3 * 262144, offset

def pack(folder="small"):
    j = call("files.archive.begin", path=remote + "/" + folder, action="pack")
    while True:
        st = call("files.archive.status", jobId=j["jobId"])
        if st["state"] not in ("working", "cancelling"):
            break
        time.sleep(0.01)
    if st["state"] != "completed":
        # What the session looks like then, for a failure that comes with its close.
        raise SystemExit(f"pack: {st}; sessions: {rpc('session.list', {})}")
    call("files.archive.cancel", jobId=j["jobId"])

figures = [timed(f) for f in (listing, save, upload, download, pack, lambda: pack("folders"))]
rpc("session.close", {"sessionId": session})
print(" ".join("%.4f" % f for f in figures))
PY
}

: >"$tmp/figures"
for ((r = 1; r <= rounds; r++)); do
  login=$(sftp_batch "")
  list=$(sftp_batch "ls -1 $remote_dir/big")
  save=$(sftp_batch "put $tmp/local/save.txt $remote_dir/sftp-save.txt")
  upload=$(sftp_batch "put $tmp/local/eight.bin $remote_dir/up/sftp-$r.bin")
  download=$(sftp_batch "get $remote_dir/three.bin $tmp/three-$r.bin")
  download_one=$(seconds "${sftp_cmd[@]}" -R 1 -B 262144 -b "$tmp/batch" "$KEY_USER@$HOST")
  pack=$(sftp_batch "get -r $remote_dir/fifty $tmp/small-$r")
  pack=$(awk -v p="$pack" -v l="$login" 'BEGIN { printf "%.4f", l + (p - l) * 40 }')
  echo "sftp $r $login $list $save $upload $download $download_one $pack $pack" >>"$tmp/figures"
  rm -rf "$tmp/three-$r.bin" "$tmp/small-$r"
  for ((k = 0; k < ${#labels[@]}; k++)); do
    i=$(( (k + r - 1) % ${#labels[@]} ))
    echo "${labels[i]} $r $(runtime_round "${socks[i]}" "${labels[i]}-$r")" >>"$tmp/figures"
  done
done

# med KIND FIELD -> the median of that field over the rounds of the rows of KIND
med() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/figures" | median; }
printf 'link: %d ms each way, round trip %.1f ms (TCP connect, median of 9); %d rounds (medians); load average %s\n' \
  "$delay" "$(awk -v r="$rtt" 'BEGIN { print r * 1000 }')" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
login=$(med sftp 3)
printf 'sftp login: %.1f round trips (taken off the sftp figures)\n' "$(awk -v s="$login" -v r="$rtt" 'BEGIN { print s / r }')"
# The floors: what the rules of the file service leave once every request that may go together
# does. A withSFTP access is 3 round trips (channel open, the "sftp" subsystem, INIT/VERSION), a
# transfer access the same. The server decides how many names a READDIR reply holds (OpenSSH's
# sftp-server about 70 of these), and a listing asks for the next part once the last one is in:
# the sftp column's `ls` (OPENDIR, the READDIRs, CLOSE) is the same walk, so the list's floor is
# the access's 3 plus it (REALPATH in place of the CLOSE, which waits for nothing).
#   list of 5,000: access 3, REALPATH 1, OPENDIR 1, one per READDIR reply
#   save: access 3, REALPATH 1, LSTAT of the target 1, OPEN/READ/CLOSE of the current 2,
#         OPEN of the temporary 1, FSETSTAT/WRITE/CLOSE 1, RENAME 1, REMOVE 1            = 11
#   upload of 8 chunks: one access and its steps per chunk, the next chunk after the reply:
#         about 6 a chunk, and the begin and the commit (about 5 and 6)                  = 59
#   download of 3 chunks: begin (access 3, LSTAT 1, OPEN 1, FSTAT 1) 6, each chunk its
#         FSTAT and READs together 1, the FSTAT at the end 1                             = 10
#         (a chunk is held once in memory, so the next chunk's READs go out only once the
#         last one is answered: with a client that asks at once, a round trip a chunk)
#   pack of 2,000 files: access 3, REALPATH 1, the walk (OPENDIR 1, READDIR about 29), then
#         each file's LSTAT, OPEN, FSTAT/READs/FSTAT (3) with all files in flight        = 37
#   pack of 40 folders of 50: the same, with the root's listing (OPENDIR, READDIR, its end)
#         before it; each folder's check, listing and LSTAT after its files go beside the reads = 40
list_floor=$(awk -v s="$(med sftp 4)" -v l="$(med sftp 3)" -v r="$rtt" 'BEGIN { printf "%.0f", 3 + (s - l) / r }')
floors=("$list_floor" 11 59 10 37 40)
names=("list of 5,000 entries" "save" "upload of 8 chunks" "download of 3 chunks" "pack of 2,000 files"
  "pack of 40 folders")
sftp_fields=(4 5 6 7 9 10)
printf '%-22s %8s' "operation" "floor"
for label in "${labels[@]}"; do printf ' %10s' "$label"; done
printf ' %10s\n' "sftp"
for ((o = 0; o < ${#names[@]}; o++)); do
  printf '%-22s %8d' "${names[o]}" "${floors[o]}"
  for label in "${labels[@]}"; do
    printf ' %10.1f' "$(awk -v s="$(med "$label" $((o + 3)))" -v r="$rtt" 'BEGIN { print s / r }')"
  done
  printf ' %10.1f\n' "$(awk -v s="$(med sftp "${sftp_fields[o]}")" -v l="$login" -v r="$rtt" 'BEGIN { print (s - l) / r }')"
done
printf '%-22s %8s %*s %10.1f\n' "  sftp -R 1 -B 262144" "" $((11 * ${#labels[@]} - 1)) "" \
  "$(awk -v s="$(med sftp 8)" -v l="$login" -v r="$rtt" 'BEGIN { print (s - l) / r }')"
# The walk across folders beside the walk of one folder: the same files, the same link.
for label in "${labels[@]}"; do
  printf '%s: pack of 40 folders / pack of one folder = %.2f\n' "$label" \
    "$(awk -v f="$(med "$label" 8)" -v p="$(med "$label" 7)" 'BEGIN { print f / p }')"
done
