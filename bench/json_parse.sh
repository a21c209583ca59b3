#!/usr/bin/env bash
# JSON parse cost per MiB of the runtime's reader beside Python's json.loads of the same bodies
# (3 MiB each: one flat object of many keys, many small objects, arrays nested 200 deep, long
# strings), and the CPU the runtime spends answering one request of 300,000 distinct keys.
#
#   bench/json_parse.sh [BUILD_DIR]        (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_SECONDS (seconds of repeated parsing per shape, 1), BENCH_REQUESTS (10).
# Each parse figure is the best of the repeated runs, parse and free included (Python: json.loads
# of the text already decoded to str, the figure most favourable to Python). Goals: every shape
# within 3x Python and within 3x of each other; the 300,000-key request within 1 s of CPU.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${BENCH_SECONDS:-1}
requests=${BENCH_REQUESTS:-10}
bench_bin=$build/bin/json_parse_bench
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
for f in "$bench_bin" "$runtime_bin" "$load_bin"; do
  [[ -x $f ]] || { echo "missing $f (build the project first)" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl not found" >&2; exit 2; }

tmp=$(mktemp -d /tmp/kv-json-bench.XXXXXX)
runtime_sock=$(runtime_socket "jsonbench$$")
runtime_pid=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

ours=$(timeout 300 "$bench_bin" --out "$tmp" --seconds "$seconds")
python=$(timeout 300 python3 - "$tmp" "$seconds" <<'EOF'
import json, sys, time
folder, seconds = sys.argv[1], float(sys.argv[2])
for shape in ("flat", "small_objects", "deep_arrays", "long_strings"):
    with open(f"{folder}/{shape}.json", encoding="utf-8") as f:
        text = f.read()
    size = len(text.encode("utf-8"))
    best, runs, until = float("inf"), 0, time.perf_counter() + seconds
    while time.perf_counter() < until or runs < 3:
        t0 = time.perf_counter()
        json.loads(text)
        best = min(best, time.perf_counter() - t0)
        runs += 1
    print(f"shape={shape} ms_per_mib={best * 1000 / (size / 1048576):.2f}")
EOF
)

field() { sed -n "s/.*$2=\([^ ]*\).*/\1/p" <<<"$1"; }
echo "shape           bytes     ours ms/MiB  python ms/MiB  ours/python"
fastest=
slowest=
while read -r line; do
  shape=$(field "$line" shape)
  ms=$(field "$line" ms_per_mib)
  py=$(grep "shape=$shape " <<<"$python" | sed -n 's/.*ms_per_mib=\([^ ]*\).*/\1/p' || true)
  ratio=-
  [[ -n $py ]] && ratio=$(awk -v a="$ms" -v b="$py" 'BEGIN { printf "%.2f", a / b }')
  printf '%-15s %-9s %12s  %13s  %11s\n' "$shape" "$(field "$line" bytes)" "$ms" "${py:--}" "$ratio"
  if [[ $shape != flat_decoder ]]; then
    fastest=$(awk -v a="${fastest:-1e300}" -v b="$ms" 'BEGIN { print (b < a) ? b : a }')
    slowest=$(awk -v a="${slowest:-0}" -v b="$ms" 'BEGIN { print (b > a) ? b : a }')
  fi
done <<<"$ours"
echo "slowest/fastest shape: $(awk -v a="$slowest" -v b="$fastest" 'BEGIN { printf "%.2f", a / b }')"

# The 300,000-key request through the socket: CPU time of the runtime per request.
"$bench_bin" --big-request "$tmp/big.json" --keys 300000
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
before=$(cpu_ticks "$runtime_pid")
for _ in $(seq "$requests"); do
  reply=$(curl -s -m 60 --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: human' --data-binary @"$tmp/big.json" \
    http://l/rpc)
  if [[ $reply != '{"error":{"code":"NOT_FOUND","message":"Session not found"}}' ]]; then
    echo "unexpected reply to the 300,000-key request: $reply" >&2
    exit 1
  fi
done
after=$(cpu_ticks "$runtime_pid")
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
  'BEGIN { printf "300,000 distinct keys: %.3f s of runtime CPU per request (goal <= 1)\n", t / hz / n }'
