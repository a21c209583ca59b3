#!/usr/bin/env bash
# One runtime call through the MCP server beside the same call made directly: 1,000 tools/call
# connections_list (100 saved connections) through kestrelvane-mcp's standard input and output,
# connection.list as "mcp" on one kept-alive socket connection, and one `curl --unix-socket` per
# call; median and p99 of each, and the MCP server's resident memory.
#
#   bench/mcp_roundtrip.sh [BUILD_DIR]     (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_CALLS (1000); BENCH_BLOCK (100: the direct and MCP calls take turns in blocks
# of that many, see bench/mcp_roundtrip_bench.cpp); BENCH_CPU (the last processor this script may
# use, or "all").
# Goal: the MCP median at most 2x the direct keep-alive call and below curl's.
#
# Every process of the benchmark (the runtime, the MCP server, the driver and curl) runs on the one
# processor BENCH_CPU names, so that the three clients are measured on the same footing. Left to
# the scheduler, each run places the four processes anew, and where the wake-ups between them land
# decides more than the code does: on a virtual machine of eight processors the direct call alone
# moved between 140 and 290 µs from run to run, and the ratio between 0.8 and 2.9. BENCH_CPU=all
# runs unpinned.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
pin_to_bench_cpu "$0" "$@"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
calls=${BENCH_CALLS:-1000}
block=${BENCH_BLOCK:-100}
runtime_bin=$build/bin/kestrelvane-runtime
mcp_bin=$build/bin/kestrelvane-mcp
driver=$build/bin/mcp_roundtrip_bench
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$mcp_bin" "$driver" "$load_bin"
echo "processors: ${KV_BENCH_PINNED:-all (unpinned)}"

runtime_sock=$(runtime_socket "mcpbench$$")
tmp=$(mktemp -d /tmp/kv-mcp-bench.XXXXXX)
runtime_pid=
cleanup() {
  stop_pid "$runtime_pid"
  [[ -S $runtime_sock ]] && rm -f "$runtime_sock"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"
for i in $(seq 100); do
  rpc "{\"method\":\"connection.upsert\",\"params\":{\"name\":\"server-$i\",\"host\":\"10.0.0.$i\",\"port\":22,\"user\":\"deploy\",\"group\":\"fleet\",\"keyPath\":\"/home/u/.ssh/id_$i\"}}" >/dev/null
done

"$driver" --mcp "$mcp_bin" --socket "$runtime_sock" --calls "$calls" --block "$block"
body='{"method":"connection.list","params":{}}'
for _ in $(seq "$calls"); do
  curl -s -o /dev/null -w '%{time_total}\n' --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: mcp' \
    -H 'X-Pelkin-Client: mcp-00000000000000000000000000000000' --data-binary "$body" http://l/rpc
done | awk '{ printf "%.1f\n", $1 * 1000000 }' | sort -n >"$tmp/curl"
echo "curl calls=$(wc -l <"$tmp/curl") median_us=$(median <"$tmp/curl") p99_us=$(awk -v n="$(wc -l <"$tmp/curl")" 'NR == int(n * 0.99) + 1 { print; exit }' "$tmp/curl")"
