#!/usr/bin/env bash
# One authenticated cloud exchange through the runtime against the same exchange made by curl:
# 100 cloud.devices calls on the socket (each one GET /v1/account to the fake cloud service over
# HTTPS) and 100 curl GETs of /v1/account with the same token, taking turns; medians and p90.
#
#   bench/cloud_request.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# The build must be configured with -DKV_TEST_HOOKS=ON (the test tree), so that the runtime takes
# the fake service's address and CA. Environment: BENCH_CALLS (100).
# Goal: runtime median <= 1.2 x curl median.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
calls=${BENCH_CALLS:-100}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$load_bin"

runtime_sock=$(runtime_socket "cloudbench$$")
tmp=$(mktemp -d /tmp/kv-cloud-bench.XXXXXX)
runtime_pid=
fake_pid=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fake_cloud "$root"

export KESTRELVANE_TEST_CLOUD_BASE=$base KESTRELVANE_TEST_CLOUD_CA=$tmp/certs/ca.pem
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1

status=$(rpc '{"method":"cloud.status"}')
[[ $status == *"\"endpoint\":\"$base\""* ]] || {
  echo "the runtime does not use the fake service (configure with -DKV_TEST_HOOKS=ON): $status" >&2
  exit 2
}
signed=$(rpc '{"method":"cloud.register","params":{"username":"bench","password":"bench pw","deviceName":"bench"}}')
[[ $signed == *'"connected":true'* ]] || { echo "register failed: $signed" >&2; exit 1; }
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$tmp/data/cloud-private.json")

now_ns() { date +%s%N; }
runtime_us=() curl_us=()
for _ in $(seq "$calls"); do
  t0=$(now_ns)
  out=$(rpc '{"method":"cloud.devices"}')
  t1=$(now_ns)
  [[ $out == *'"devices":'* ]] || { echo "cloud.devices failed: $out" >&2; exit 1; }
  direct=$(curl -s -m 30 --cacert "$tmp/certs/ca.pem" -H "Authorization: Bearer $token" \
    -H 'Accept: application/json' "$base/v1/account")
  t2=$(now_ns)
  [[ $direct == *'"devices":'* ]] || { echo "curl GET failed: $direct" >&2; exit 1; }
  runtime_us+=("$(( (t1 - t0) / 1000 ))") curl_us+=("$(( (t2 - t1) / 1000 ))")
done

# p90 of microsecond figures, one a line.
p90() { sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.9 + 0.999999); if (i < 1) i = 1; print v[i] }'; }
rm_med=$(printf '%s\n' "${runtime_us[@]}" | median)
rm_p90=$(printf '%s\n' "${runtime_us[@]}" | p90)
cm_med=$(printf '%s\n' "${curl_us[@]}" | median)
cm_p90=$(printf '%s\n' "${curl_us[@]}" | p90)
awk -v n="$calls" -v rm="$rm_med" -v rp="$rm_p90" -v cm="$cm_med" -v cp="$cm_p90" 'BEGIN {
  q = rm / cm; verdict = "missed"; if (q <= 1.2) verdict = "met"
  printf "%d calls each: runtime cloud.devices median %.1f ms, p90 %.1f ms; curl GET median %.1f ms, p90 %.1f ms\n", n, rm / 1000, rp / 1000, cm / 1000, cp / 1000
  printf "ratio runtime/curl (medians): %.2f (goal <= 1.2: %s); p90 ratio %.2f\n", q, verdict, rp / cp
}'
