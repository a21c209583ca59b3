#!/usr/bin/env bash
# What keeping private keys from the agent costs on reads of a full 2 MiB output ring: the agent's
# read (markers found through terminal escapes, the ring's note of a block cut by its start) beside
# the rule before it (raw markers) and the human's plain read of the same ring, for several kinds of
# output; and what the key note costs on writes into a full ring beside a ring that only copies.
#
#   bench/key_redaction.sh [BUILD_DIR]        (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_ROUNDS (40; reads are medians over the rounds). "After a write": the agent's
# read over the human's when each read follows one more line of output, as a polling reader's does.
# Goals: the agent's read of a full ring costs at most 2 ms more than the rule before it, and at
# most 2 ms more than the human's read of the same ring, for every kind of output.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
bench_bin=$build/bin/key_redaction_bench
require_built "$bench_bin"

read -r load1 load5 _ </proc/loadavg
out=$(timeout 600 "$bench_bin" --rounds "${BENCH_ROUNDS:-40}")
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "== Agent reads of a full 2 MiB ring (median ms; load average $load1 $load5 before the run) =="
printf '%-14s %10s %10s %10s %10s %11s %14s\n' output human "rule before" "agent now" added "over human" "after a write"
worst=0
over=0
while read -r line; do
  [[ $line == kind=* ]] || continue
  kind=${line#kind=}; kind=${kind%% *}
  printf '%-14s %10s %10s %10s %10s %11s %14s\n' "$kind" "$(field human_ms "$line")" "$(field old_ms "$line")" \
    "$(field new_ms "$line")" "$(field added_ms "$line")" "$(field over_human_ms "$line")" \
    "$(field written_over_human_ms "$line")"
  worst=$(awk -v a="$worst" -v b="$(field added_ms "$line")" 'BEGIN { print (b > a ? b : a) }')
  over=$(awk -v a="$over" -v b="$(field over_human_ms "$line")" 'BEGIN { print (b > a ? b : a) }')
  written=$(field written_over_human_ms "$line")
  [[ -n $written ]] && over=$(awk -v a="$over" -v b="$written" 'BEGIN { print (b > a ? b : a) }')
done <<<"$out"
awk -v w="$worst" 'BEGIN { printf "largest added cost %.3f ms (goal <= 2 ms: %s)\n", w, (w <= 2 ? "met" : "missed") }'
awk -v w="$over" 'BEGIN { printf "largest cost over the human read %.3f ms (goal <= 2 ms: %s)\n", w, (w <= 2 ? "met" : "missed") }'
echo
echo "== Writes into a full ring (ns per KiB; the plain ring only copies) =="
printf '%-14s %7s %10s %10s\n' output chunk plain ring
while read -r line; do
  [[ $line == append* ]] || continue
  printf '%-14s %7s %10s %10s\n' "$(field kind "$line")" "$(field chunk "$line")" \
    "$(field plain_ns_per_kib "$line")" "$(field ring_ns_per_kib "$line")"
done <<<"$out"
read -r load1 _ </proc/loadavg
echo "load average after the run: $load1"
