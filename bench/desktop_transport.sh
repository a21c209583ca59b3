#!/usr/bin/env bash
# The desktop's runtime transport: N sequential "session.list" requests through
# runtime_http_request, each on a fresh verified connection, against one curl process making the
# same N requests over the socket with "Connection: close".
#
#   bench/desktop_transport.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_REQUESTS (N, 2000), BENCH_ROUNDS (3). Each rate is the median over the rounds.
# The desktop accepts only the user's own socket, so the run happens in a private mount namespace
# (desktop/tests/isolate.sh; needs root) with a runtime of its own. Goal: desktop/curl >= 0.8.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${KV_DESKTOP_ISOLATED:-} ]]; then
  exec "$root/desktop/tests/isolate.sh" "$0" "$@"
fi

# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

build=${1:-$root/build}
requests=${BENCH_REQUESTS:-2000}
rounds=${BENCH_ROUNDS:-3}
runtime_bin=$build/bin/kestrelvane-runtime
bench_bin=$build/desktop/tests/kv_desktop_transport_bench
for f in "$runtime_bin" "$bench_bin"; do
  [[ -x $f ]] || { echo "missing $f (build the project first)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl not found" >&2; exit 2; }

uid=$(id -u)
sock=$(runtime_socket x)
sock=${sock%-x}
tmp=$(mktemp -d /tmp/kv-desktop-bench.XXXXXX)
runtime_pid=
trap 'stop_pid "$runtime_pid"; rm -rf "$tmp"' EXIT

"$runtime_bin" serve --socket "$sock" --data-dir "$tmp/data" >"$tmp/runtime.log" 2>&1 &
runtime_pid=$!
for _ in $(seq 100); do
  curl -sf --unix-socket "$sock" http://localhost/health >/dev/null 2>&1 && break
  kill -0 "$runtime_pid" 2>/dev/null || { cat "$tmp/runtime.log" >&2; exit 1; }
  sleep 0.1
done

urls=()
for _ in $(seq "$requests"); do urls+=(http://localhost/rpc); done
now() { date +%s.%N; }

desktop_rates=() curl_rates=()
for _ in $(seq "$rounds"); do
  desktop_rates+=("$("$bench_bin" "$requests" | sed -E 's/.*"perSecond":([0-9.e+]+).*/\1/')")
  start=$(now)
  curl -sf --unix-socket "$sock" -H 'Connection: close' -H 'X-Pelkin-Actor: human' \
    -H 'Content-Type: application/json' --data '{"method":"session.list","params":{}}' "${urls[@]}" >/dev/null
  end=$(now)
  curl_rates+=("$(awk -v n="$requests" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')")
done

desktop=$(printf '%s\n' "${desktop_rates[@]}" | median)
curl_rate=$(printf '%s\n' "${curl_rates[@]}" | median)
awk -v d="$desktop" -v c="$curl_rate" -v n="$requests" -v r="$rounds" -v u="$uid" 'BEGIN {
  printf "requests per run: %d, rounds: %d (uid %s)\n", n, r, u
  printf "desktop runtime_http_request: %.0f requests/s\n", d
  printf "curl --unix-socket:           %.0f requests/s\n", c
  printf "ratio desktop/curl:           %.2f (goal >= 0.80)\n", d / c
}'
