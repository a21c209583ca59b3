#!/usr/bin/env bash
# GET /health throughput of the runtime against nginx answering the same bytes on a Unix socket,
# and the runtime's idle resident memory.
#
#   bench/http_health.sh [BUILD_DIR]        (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_SECONDS (whole seconds per run, 3), BENCH_CONNECTIONS (8), BENCH_ROUNDS (3).
# Each figure is the median over the rounds; CPU time per request is read from /proc.
# Goals: runtime/nginx >= 0.8, idle RSS <= 8 MiB.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${BENCH_SECONDS:-3}
connections=${BENCH_CONNECTIONS:-8}
rounds=${BENCH_ROUNDS:-3}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
for f in "$runtime_bin" "$load_bin"; do
  [[ -x $f ]] || { echo "missing $f (build the project first)" >&2; exit 2; }
done
# Debian's nginx lives in /usr/sbin, which a user's PATH may not hold.
nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx) || { echo "nginx not found (Debian package nginx-light)" >&2; exit 2; }

runtime_sock=$(runtime_socket "bench$$")

tmp=$(mktemp -d /tmp/kv-http-bench.XXXXXX)
runtime_pid=
nginx_pid=

cleanup() {
  local workers=
  # nginx's workers, in case the master has to be killed before it could end them itself.
  [[ -n $nginx_pid ]] && workers=$(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null || true)
  stop_pid "$nginx_pid"
  for w in $workers; do stop_pid "$w"; done
  stop_pid "$runtime_pid"
  [[ -S $runtime_sock ]] && rm -f "$runtime_sock"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1
body=$(timeout 5 "$load_bin" --socket "$runtime_sock" --print-body true)
if [[ $body == *[\'\\\$]* ]]; then
  echo "health body cannot be written into the nginx configuration: $body" >&2
  exit 1
fi
sleep 0.5
idle_before=$(rss_kib "$runtime_pid")

# The load client dials private sockets only, as every client of the runtime does: nginx's socket
# lies in a 0700 folder and is made 0600 before the load client first dials.
mkdir -m 700 "$tmp/nginx"
nginx_sock=$tmp/nginx/nginx.sock
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $(nproc 2>/dev/null || echo 1);
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  server {
    listen unix:$nginx_sock;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" >"$tmp/nginx/out.log" 2>&1 &
nginx_pid=$!
nginx_ready() {
  local _
  for _ in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || return 1
    # nginx makes its socket 0666 between bind and listen: made 0600 again until a dial succeeds.
    [[ -S $nginx_sock ]] && chmod 600 "$nginx_sock" &&
      timeout 5 "$load_bin" --socket "$nginx_sock" --print-body true >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
if ! nginx_ready; then
  echo "nginx did not become ready:" >&2
  cat "$tmp/nginx/out.log" "$tmp/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

# One run; prints the client's line. Bounded by the run length plus the client's own I/O timeouts.
load() {
  timeout $((seconds * 2 + 20)) "$load_bin" --socket "$1" --connections "$connections" \
    --seconds "$seconds" --expect "$body"
}
rate_of() { sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$1"; }
requests_of() { sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$1"; }
# CPU time (user + system, in clock ticks) the given processes have used, threads included.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat"))); done
  echo "$total"
}
tick_hz=$(getconf CLK_TCK)
nginx_workers=$(cat "/proc/$nginx_pid/task/$nginx_pid/children")
# One measured run against a server: prints "rate cpu-microseconds-per-request".
measure() {
  local sock=$1 line before after; shift
  before=$(cpu_ticks "$@")
  line=$(load "$sock") || { echo "run against $sock failed: $line" >&2; return 1; }
  after=$(cpu_ticks "$@")
  awk -v rate="$(rate_of "$line")" -v req="$(requests_of "$line")" -v t=$((after - before)) -v hz="$tick_hz" \
    'BEGIN { us = 0; if (req > 0) us = t * 1e6 / hz / req; printf "%d %.1f\n", rate, us }'
}

# The two servers take turns, so that a change in the machine's load affects both alike. The CPU
# time per request is the steadier figure on a busy machine; the rate is what the goal is about.
echo "body ${#body} bytes: $body"
runtime_rates=() nginx_rates=() ratios=() cpu_ratios=()
for round in $(seq "$rounds"); do
  read -r r rc < <(measure "$runtime_sock" "$runtime_pid") || exit 1
  # shellcheck disable=SC2086 # one pid per word
  read -r n nc < <(measure "$nginx_sock" $nginx_workers) || exit 1
  runtime_rates+=("$r") nginx_rates+=("$n")
  ratios+=("$(awk -v a="$r" -v b="$n" 'BEGIN { q = 0; if (b > 0) q = a / b; printf "%.3f", q }')")
  cpu_ratios+=("$(awk -v a="$rc" -v b="$nc" 'BEGIN { q = 0; if (a > 0) q = b / a; printf "%.3f", q }')")
  echo "round $round: runtime $r req/s (${rc} us CPU/request), nginx $n req/s (${nc} us CPU/request)," \
       "rate ratio ${ratios[-1]}, CPU ratio nginx/runtime ${cpu_ratios[-1]}"
done
sleep 1
idle_after=$(rss_kib "$runtime_pid")

runtime_rate=$(printf '%s\n' "${runtime_rates[@]}" | median)
nginx_rate=$(printf '%s\n' "${nginx_rates[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
cpu_ratio=$(printf '%s\n' "${cpu_ratios[@]}" | median)
echo "median of $rounds rounds ($connections connections, $seconds s each): runtime $runtime_rate req/s, nginx $nginx_rate req/s"
awk -v ratio="$ratio" -v cpu="$cpu_ratio" -v b="$idle_before" -v a="$idle_after" 'BEGIN {
  ratio_verdict = "missed"; if (ratio >= 0.8) ratio_verdict = "met"
  rss_verdict = "missed"; if (b <= 8192) rss_verdict = "met"
  printf "ratio runtime/nginx: %.2f (goal >= 0.8: %s)\n", ratio, ratio_verdict
  printf "CPU per request, nginx/runtime: %.2f (1 = as cheap as nginx)\n", cpu
  printf "runtime idle RSS: %.1f MiB before load (goal <= 8 MiB: %s), %.1f MiB after load\n", b / 1024, rss_verdict, a / 1024
}'
