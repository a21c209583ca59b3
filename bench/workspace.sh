#!/usr/bin/env bash
# The file workspace store at its limits, through the runtime against the test sshd: a data folder
# whose file-workspace.json holds 2048 pins and 100 saved versions (8 MiB of content).
#   upsert  median latency of file.pin.upsert (load, check every digest, save) over BENCH_CALLS
#           calls, beside python3 doing json.load of the same file, json.dump with two-space
#           indentation, fsync and rename;
#   save    median latency of files.write of a small file with that store, beside the same with
#           an empty store.
#
#   bench/workspace.sh [BUILD_DIR]     (default: the build folder of this checkout; builds nothing; needs root)
#
# Environment: BENCH_CALLS (30). Upserts and python3 round trips take turns, so that both see the
# same load of the machine. Goal: upsert <= 1.5 x python3's round trip.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
calls=${BENCH_CALLS:-30}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
fixture=$repo/tests/fixtures/sshd_fixture.sh
require_built "$runtime_bin" "$load_bin"
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "wsbench$$")
tmp=$(mktemp -d /tmp/kv-workspace-bench.XXXXXX)
runtime_pid=
fixture_started=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

timed() {  # timed BODY -> seconds of one call
  curl -s -o /dev/null -w '%{time_total}\n' -m 60 --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: human' \
    --data-binary "$1" http://l/rpc
}
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }

conn=$(rpc "{\"method\":\"connection.upsert\",\"params\":{\"name\":\"bench\",\"host\":\"$HOST\",\"port\":$PORT,\"user\":\"$KEY_USER\",\"keyPath\":\"$KEY_PATH\"}}" | field id)
session=$(rpc "{\"method\":\"session.open\",\"params\":{\"connectionId\":\"$conn\",\"trustFingerprint\":\"$fingerprint\"}}" | field id)
[[ -n $session ]] || { echo "no session" >&2; exit 1; }
home=/home/$KEY_USER
name="kv-bench-ws-$$.txt"
op=$(rpc "{\"method\":\"operation.run\",\"params\":{\"sessionId\":\"$session\",\"command\":\"printf a > $name\"}}" | field id)
for _ in $(seq 1 100); do
  rpc "{\"method\":\"operation.get\",\"params\":{\"operationId\":\"$op\"}}" | grep -q '"status":"running"' || break
  sleep 0.05
done

# The full store: 32 connections of 64 pins (the bench connection's among them), and 100 versions
# of 83,886 bytes of text each.
store=$tmp/data/file-workspace.json
python3 - "$store" "$conn" <<'EOF'
import hashlib, json, random, sys
path, conn = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
words = "server config nginx upstream listen proxy_pass location timeout worker logs cache".split()
pins = []
for c in range(32):
    cid = conn if c == 0 else "conn_%024x" % c
    for i in range(64):
        pins.append({"connectionId": cid, "path": "/srv/app%02d/releases/%04d/config" % (c, i),
                     "label": "config %d" % i, "isDir": i % 3 == 0})
history = []
for v in range(100):
    lines, size = [], 0
    while size < 83886:
        line = " ".join(rnd.choice(words) for _ in range(10)) + ";"
        lines.append(line)
        size += len(line) + 1
    content = "\n".join(lines)[:83886]
    history.append({"id": "filever_%024x" % v, "connectionId": conn, "endpoint": "0" * 64,
                    "path": "/etc/bench/file%03d.conf" % v,
                    "revision": hashlib.sha256(content.encode()).hexdigest(),
                    "createdAt": "2026-01-01T00:00:00Z", "size": len(content.encode()), "content": content})
with open(path, "w") as f:
    json.dump({"pins": pins, "history": history}, f, indent=2)
EOF
cp "$store" "$tmp/python-store.json"
bytes=$(stat -c %s "$store")

upsert="{\"method\":\"file.pin.upsert\",\"params\":{\"connectionId\":\"$conn\",\"path\":\"/srv/app00/releases/0000/config\",\"label\":\"bench\"}}"
reply=$(rpc "$upsert")
grep -q '"result"' <<<"$reply" || { echo "file.pin.upsert failed: $reply" >&2; exit 1; }

# One upsert, then one python3 round trip, in turns: both see the same load of the machine.
read -r upsert_med python_med < <(python3 - "$tmp/python-store.json" "$calls" "$runtime_sock" "$upsert" <<'EOF'
import json, os, statistics, subprocess, sys, time
path, calls, sock, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ours, theirs = [], []
for _ in range(calls):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "-m", "60", "--unix-socket", sock,
                          "-H", "X-Pelkin-Actor: human", "--data-binary", body, "http://l/rpc"],
                         capture_output=True, text=True, check=True).stdout
    ours.append(float(out))
    t0 = time.perf_counter()
    with open(path) as f:
        doc = json.load(f)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    theirs.append(time.perf_counter() - t0)
print(statistics.median(ours), statistics.median(theirs))
EOF
)

# files.write of a small file, alternating two contents: each save keeps the replaced one.
current=a
saves() {  # saves TAG OUT; `current` is what the file holds
  local next revision body
  for i in $(seq 1 "$calls"); do
    next="bench $1 $i"
    revision=$(printf '%s' "$current" | sha256sum | cut -d' ' -f1)
    body="{\"method\":\"files.write\",\"params\":{\"sessionId\":\"$session\",\"path\":\"$home/$name\",\"content\":\"$next\",\"revision\":\"$revision\"}}"
    if ((i == 1)); then
      reply=$(rpc "$body"); grep -q '"historySaved":true' <<<"$reply" || { echo "files.write kept no version: $reply" >&2; exit 1; }
    else
      timed "$body"
    fi
    current=$next
  done >"$2"
}
saves full "$tmp/save-full"
full_med=$(median <"$tmp/save-full")
rm -f "$store"
saves empty "$tmp/save-empty"
empty_med=$(median <"$tmp/save-empty")
rpc "{\"method\":\"operation.run\",\"params\":{\"sessionId\":\"$session\",\"command\":\"rm -f $name\"}}" >/dev/null

ratio=$(awk -v a="$upsert_med" -v b="$python_med" 'BEGIN { printf "%.2f", a / b }')
echo "store: $bytes bytes, 2048 pins, 100 versions of 83886 bytes"
echo "file.pin.upsert, $calls calls: median $(ms "$upsert_med") ms; python3 load+dump+fsync+rename: median $(ms "$python_med") ms; ratio $ratio (goal <= 1.5)"
echo "files.write of a small file, $((calls - 1)) calls: median $(ms "$full_med") ms with the full store, $(ms "$empty_med") ms with an empty store"
