#!/usr/bin/env bash
# A local terminal's output path against script(1): the output of
# `head -c 64M /dev/urandom | base64` typed into a local terminal and taken through a subscription
# that acknowledges each frame at once (kv_local_terminal_bench: the desktop core with a fake
# shell), beside `script -qc '<the same>' /dev/null >/dev/null`; both rates and their ratio, and
# the median time from writing one byte to the frame that carries its echo.
#
#   bench/local_terminal.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_MIB (64), BENCH_SAMPLES (200 echo samples). Goal: terminal/script >= 0.80.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${BENCH_MIB:-64}
samples=${BENCH_SAMPLES:-200}
bench_bin=$build/desktop/tests/kv_local_terminal_bench
[[ -x $bench_bin ]] || { echo "missing $bench_bin (build the project first)" >&2; exit 2; }
command -v script >/dev/null || { echo "script not found (bsdutils)" >&2; exit 2; }

payload="head -c ${mib}M /dev/urandom | base64"
now() { date +%s.%N; }

# The terminal's run counts every byte the shell printed, the command's echo and prompts included.
terminal=$(SHELL=/bin/sh "$bench_bin" "stty -echo; $payload; exit" "$samples")
tbytes=$(sed -E 's/.*"bytes":([0-9]+).*/\1/' <<<"$terminal")
tseconds=$(sed -E 's/.*"seconds":([0-9.]+).*/\1/' <<<"$terminal")
echo_us=$(sed -E 's/.*"echoMedianMicros":([0-9.]+).*/\1/' <<<"$terminal")

# script(1) on its own pseudo-terminal; its output is the same payload through the same line
# discipline (LF -> CRLF), so its byte count is measured the same way.
sbytes=$(script -qc "$payload" /dev/null | wc -c)
start=$(now)
script -qc "$payload" /dev/null >/dev/null
end=$(now)

awk -v tb="$tbytes" -v ts="$tseconds" -v sb="$sbytes" -v a="$start" -v b="$end" -v e="$echo_us" -v m="$mib" 'BEGIN {
  t = tb / ts / 1048576; s = sb / (b - a) / 1048576
  printf "payload: head -c %dM /dev/urandom | base64 (%d bytes through the terminal)\n", m, tb
  printf "local terminal, acknowledged frames: %.1f MiB/s\n", t
  printf "script -qc ... >/dev/null:           %.1f MiB/s\n", s
  printf "ratio terminal/script:               %.2f (goal >= 0.80)\n", t / s
  printf "echo of one byte, median:            %.0f us\n", e
}'
