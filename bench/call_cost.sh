#!/usr/bin/env bash
# The cost of one small call (connection.list as "mcp" on a kept-alive socket connection, 100 saved
# connections) in this build's runtime beside reference runtimes, all in one run: each runtime has
# a data folder of its own with the same catalogue, and bench/call_cost_bench.cpp gives them turns
# in blocks of BENCH_BLOCK calls. Everything runs on the one processor BENCH_CPU names (see
# bench/mcp_roundtrip.sh for why).
#
#   bench/call_cost.sh [BUILD_DIR] [LABEL=RUNTIME_PROGRAM ...]
#
# BUILD_DIR: the build folder of this checkout by default; builds nothing. Each LABEL=PROGRAM is a
# reference runtime, e.g. prewipe=/work/wt/prewipe/build/bin/kestrelvane-runtime (the main before
# the request wipe) and main=…/kestrelvane-runtime. Environment: BENCH_CALLS (3000), BENCH_BLOCK
# (100), BENCH_ROUNDS (3: the whole comparison again, so that a figure is seen three times),
# BENCH_CPU (the last processor this script may use, or "all").
# Goal: this build's median within 3 % of the reference labelled "prewipe" (the main before every
# request body opened the freed-memory wipe), in each round.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
pin_to_bench_cpu "$0" "$@"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
shift || true
calls=${BENCH_CALLS:-3000}
block=${BENCH_BLOCK:-100}
rounds=${BENCH_ROUNDS:-3}
driver=$build/bin/call_cost_bench
load_bin=$build/bin/http_load
labels=(this) programs=("$build/bin/kestrelvane-runtime")
for pair in "$@"; do
  labels+=("${pair%%=*}") programs+=("${pair#*=}")
done
require_built "$driver" "$load_bin" "${programs[@]}"
echo "processors: ${KV_BENCH_PINNED:-all (unpinned)}"

tmp=$(mktemp -d /tmp/kv-call-cost.XXXXXX)
pids=() socks=()
cleanup() {
  local p s
  for p in "${pids[@]}"; do stop_pid "$p"; done
  for s in "${socks[@]}"; do [[ -S $s ]] && rm -f "$s"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

targets=
for i in "${!labels[@]}"; do
  runtime_sock=$(runtime_socket "callcost$$-$i")
  socks+=("$runtime_sock")
  start_runtime "${programs[$i]}" "$runtime_sock" "$tmp/data-$i" "$tmp/runtime-$i.log" "$load_bin"
  pids+=("$runtime_pid")
  for n in $(seq 100); do
    rpc "{\"method\":\"connection.upsert\",\"params\":{\"name\":\"server-$n\",\"host\":\"10.0.0.$n\",\"port\":22,\"user\":\"deploy\",\"group\":\"fleet\",\"keyPath\":\"/home/u/.ssh/id_$n\"}}" >/dev/null
  done
  targets+="${targets:+,}${labels[$i]}=$runtime_sock"
done

for round in $(seq "$rounds"); do
  "$driver" --sockets "$targets" --calls "$calls" --block "$block" >"$tmp/round"
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  awk '
    { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } order[NR] = $1 }
    END {
      for (i = 1; i <= NR; i++) {
        l = order[i]
        line = sprintf("  %-10s median %7.1f us, p99 %7.1f us", l, v[l, "median_us"], v[l, "p99_us"])
        if (l != "this") line = line sprintf("; this / %s %.3f", l, v["this", "median_us"] / v[l, "median_us"])
        if (l == "prewipe") line = line ((v["this", "median_us"] <= 1.03 * v[l, "median_us"]) ? " (goal <= 1.03: met)" : " (goal <= 1.03: missed)")
        print line
      }
    }' "$tmp/round"
done
