#!/usr/bin/env bash
# files.read of a 1 MiB text file through the runtime: median and p90 latency over 100 calls,
# against the test sshd. Each call opens its own SFTP channel, as the method does.
#   bench/files_read.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
calls=${BENCH_CALLS:-100}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
fixture=$repo/tests/fixtures/sshd_fixture.sh
require_built "$runtime_bin" "$load_bin"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "fbench$$")
tmp=$(mktemp -d /tmp/kv-files-bench.XXXXXX)
runtime_pid=
fixture_started=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

conn=$(rpc "{\"method\":\"connection.upsert\",\"params\":{\"name\":\"bench\",\"host\":\"$HOST\",\"port\":$PORT,\"user\":\"$KEY_USER\",\"keyPath\":\"$KEY_PATH\"}}" | field id)
session=$(rpc "{\"method\":\"session.open\",\"params\":{\"connectionId\":\"$conn\",\"trustFingerprint\":\"$fingerprint\"}}" | field id)
[[ -n $session ]] || { echo "no session" >&2; exit 1; }
name="kv-bench-1mib-$$.txt"
op=$(rpc "{\"method\":\"operation.run\",\"params\":{\"sessionId\":\"$session\",\"command\":\"yes kestrelvane-bench-line | head -c 1048576 > $name\"}}" | field id)
for _ in $(seq 1 100); do
  rpc "{\"method\":\"operation.get\",\"params\":{\"operationId\":\"$op\"}}" | grep -q '"status":"running"' || break
  sleep 0.05
done

body="{\"method\":\"files.read\",\"params\":{\"sessionId\":\"$session\",\"path\":\"$name\"}}"
size=$(rpc "$body" | wc -c)
((size > 1048576)) || { echo "files.read did not return the file: $(rpc "$body")" >&2; exit 1; }
for _ in $(seq 1 "$calls"); do
  curl -s -o /dev/null -w '%{time_total}\n' -m 60 --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: human' \
    --data-binary "$body" http://l/rpc
done >"$tmp/times"
med=$(median <"$tmp/times")
p90=$(sort -n "$tmp/times" | awk '{ v[NR] = $1 } END { print v[int(NR * 0.9)] }')
rpc "{\"method\":\"operation.run\",\"params\":{\"sessionId\":\"$session\",\"command\":\"rm -f $name\"}}" >/dev/null
echo "files.read of a 1 MiB text file, $calls calls: median $(awk -v t="$med" 'BEGIN { printf "%.1f", t * 1000 }') ms," \
  "p90 $(awk -v t="$p90" 'BEGIN { printf "%.1f", t * 1000 }') ms (reply $size bytes)"
