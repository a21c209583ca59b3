#!/usr/bin/env bash
# One runtime call through the MCP server beside the same call made directly: 1,000 tools/call
# connections_list (100 saved connections) through kestrelvane-mcp's standard input and output,
# connection.list as "mcp" on one kept-alive socket connection, and one `curl --unix-socket` per
# call; median and p99 of each, and the MCP server's resident memory.
#
#   bench/mcp_roundtrip.sh [BUILD_DIR]     (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_CALLS (1000). Goal: the MCP median at most 2x the direct keep-alive call and
# below curl's.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
calls=${BENCH_CALLS:-1000}
runtime_bin=$build/bin/kestrelvane-runtime
mcp_bin=$build/bin/kestrelvane-mcp
driver=$build/bin/mcp_roundtrip_bench
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$mcp_bin" "$driver" "$load_bin"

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

"$driver" --mode direct --socket "$runtime_sock" --calls "$calls"
"$driver" --mode mcp --mcp "$mcp_bin" --socket "$runtime_sock" --calls "$calls"
body='{"method":"connection.list","params":{}}'
for _ in $(seq "$calls"); do
  curl -s -o /dev/null -w '%{time_total}\n' --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: mcp' \
    -H 'X-Pelkin-Client: mcp-00000000000000000000000000000000' --data-binary "$body" http://l/rpc
done | awk '{ printf "%.1f\n", $1 * 1000000 }' | sort -n >"$tmp/curl"
echo "curl calls=$(wc -l <"$tmp/curl") median_us=$(median <"$tmp/curl") p99_us=$(awk -v n="$(wc -l <"$tmp/curl")" 'NR == int(n * 0.99) + 1 { print; exit }' "$tmp/curl")"
