#!/usr/bin/env bash
# Workspace sync through the runtime against the same exchanges made by curl, on the fake cloud
# service: N projects of about 100 KB each and 1,000 connections. Each round times
#   (1) a first sync: cloud.sync after a fresh sign-in, against an empty service document
#       (GET, PUT of the whole snapshot, the commit of the three local files), beside curl sending
#       the same GET and the same PUT body;
#   (2) a sync with no change (GET, commit), beside curl sending the same GET.
#
#   bench/cloud_sync.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# The build must be configured with -DKV_TEST_HOOKS=ON (the test tree). Environment: BENCH_PROJECTS
# (50), BENCH_ROUNDS (5). Goal: each runtime median <= 2.0 x its curl median.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
projects=${BENCH_PROJECTS:-50}
rounds=${BENCH_ROUNDS:-5}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$load_bin"

runtime_sock=$(runtime_socket "syncbench$$")
tmp=$(mktemp -d /tmp/kv-sync-bench.XXXXXX)
runtime_pid=
fake_pid=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fake_cloud "$root"
control=http://127.0.0.1:$(cat "$tmp/control-port")

# The local data, written before the runtime starts: 1,000 connections, N projects of ~100 KB.
mkdir -m 700 "$tmp/data"
python3 - "$tmp/data" "$projects" <<'EOF'
import json, sys
data, count = sys.argv[1], int(sys.argv[2])
conns = [{"id": "conn_%04d" % i, "name": "server %d" % i, "host": "host-%d.example" % i, "port": 22,
          "user": "ops", "group": "fleet %d" % (i % 10)} for i in range(1000)]
with open(data + "/catalog.json", "w") as f:
    json.dump({"connections": conns, "keys": []}, f, indent=2)
notes = ("Runbook notes for the night shift; restart order matters. " * 16)[:950]
projects = []
for p in range(count):
    nodes = [{"id": "node_%d" % n, "kind": "note", "title": "note %d" % n, "role": "", "notes": notes,
              "x": 40 * (n % 20), "y": 40 * (n // 20)} for n in range(100)]
    projects.append({"id": "project_%03d" % p, "name": "project %d" % p, "description": "d" * 2000, "revision": 1,
                     "updatedAt": "2026-01-01T00:00:00Z", "nodes": nodes, "edges": [], "groups": [], "runbooks": []})
with open(data + "/projects.json", "w") as f:
    json.dump(projects, f, indent=2)
EOF

export KESTRELVANE_TEST_CLOUD_BASE=$base KESTRELVANE_TEST_CLOUD_CA=$tmp/certs/ca.pem
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1
status=$(rpc '{"method":"cloud.status"}')
[[ $status == *"\"endpoint\":\"$base\""* ]] || {
  echo "the runtime does not use the fake service (configure with -DKV_TEST_HOOKS=ON): $status" >&2
  exit 2
}
account='{"username":"bench","password":"bench pw","deviceName":"bench"}'
signed=$(rpc "{\"method\":\"cloud.register\",\"params\":$account}")
[[ $signed == *'"connected":true'* ]] || { echo "register failed: $signed" >&2; exit 1; }

now_ns() { date +%s%N; }
empty_service() {
  curl -s -m 30 -X PUT --data-binary '{"revision":0,"snapshot":null}' "$control/users/bench/workspace" >/dev/null
}
token() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$tmp/data/cloud-private.json"; }
curl_get() {
  curl -s -m 60 --cacert "$tmp/certs/ca.pem" -H "Authorization: Bearer $1" -H 'Accept: application/json' \
    -o "$tmp/get.json" "$base/v1/workspace"
}
curl_put() {
  curl -s -m 60 --cacert "$tmp/certs/ca.pem" -H "Authorization: Bearer $1" -H 'Accept: application/json' \
    -H 'Content-Type: application/json' -H 'Expect:' -X PUT --data-binary "@$tmp/put.json" -o "$tmp/put-reply.json" \
    "$base/v1/workspace"
}

first_us=() same_us=() curl_first_us=() curl_same_us=()
for round in $(seq "$rounds"); do
  empty_service
  signed=$(rpc "{\"method\":\"cloud.login\",\"params\":$account}")  # a sign-in starts over: no base
  [[ $signed == *'"connected":true'* ]] || { echo "login failed: $signed" >&2; exit 1; }
  t0=$(now_ns)
  out=$(rpc '{"method":"cloud.sync"}')
  t1=$(now_ns)
  [[ $out == *'"status":"synced"'* && $out == *'"revision":1'* ]] || { echo "first sync failed: $out" >&2; exit 1; }
  out=$(rpc '{"method":"cloud.sync"}')
  t2=$(now_ns)
  [[ $out == *'"status":"synced"'* && $out == *'"revision":1'* ]] || { echo "second sync failed: $out" >&2; exit 1; }
  first_us+=("$(( (t1 - t0) / 1000 ))") same_us+=("$(( (t2 - t1) / 1000 ))")

  # The same bodies by curl: the PUT body is the one the runtime sent (the snapshot it uploaded).
  bearer=$(token)
  if [[ $round == 1 ]]; then
    curl -s -m 60 "$control/users/bench/workspace" |
      python3 -c 'import json,sys; d=json.load(sys.stdin); sys.stdout.write(json.dumps({"revision":0,"snapshot":d["snapshot"]},separators=(",",":")))' \
      >"$tmp/put.json"
  fi
  t0=$(now_ns)
  curl_get "$bearer"
  t1=$(now_ns)
  empty_service
  t2=$(now_ns)
  curl_get "$bearer"
  curl_put "$bearer"
  t3=$(now_ns)
  grep -q '"revision":1' "$tmp/put-reply.json" || { echo "curl PUT failed: $(head -c 300 "$tmp/put-reply.json")" >&2; exit 1; }
  curl_same_us+=("$(( (t1 - t0) / 1000 ))") curl_first_us+=("$(( (t3 - t2) / 1000 ))")
done

size=$(stat -c %s "$tmp/put.json")
rf=$(printf '%s\n' "${first_us[@]}" | median)
rs=$(printf '%s\n' "${same_us[@]}" | median)
cf=$(printf '%s\n' "${curl_first_us[@]}" | median)
cs=$(printf '%s\n' "${curl_same_us[@]}" | median)
awk -v n="$projects" -v r="$rounds" -v b="$size" -v rf="$rf" -v rs="$rs" -v cf="$cf" -v cs="$cs" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "%d projects, 1000 connections, snapshot %.1f MB, %d rounds (medians); load average %s\n", n, b / 1048576, r, load
  q1 = rf / cf; v1 = q1 <= 2.0 ? "met" : "missed"
  q2 = rs / cs; v2 = q2 <= 2.0 ? "met" : "missed"
  printf "first sync:     runtime %.0f ms, curl GET+PUT %.0f ms, ratio %.2f (goal <= 2.0: %s)\n", rf / 1000, cf / 1000, q1, v1
  printf "no-change sync: runtime %.0f ms, curl GET %.0f ms, ratio %.2f (goal <= 2.0: %s)\n", rs / 1000, cs / 1000, q2, v2
}'
