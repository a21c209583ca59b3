#!/usr/bin/env bash
# The updater's package download: a 200 MiB signed package fetched from a local HTTPS feed on
# 127.0.0.1:443 through the desktop's updater (update_download, timed from the command to the
# "ready" status event: the whole package in memory, then its minisign signature checked), beside
# `curl -o` of the same package followed by `minisign -Vm`. Prints the median of each, the ratio
# and the load average.
#
#   bench/desktop_update.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
#
# Port 443 is taken in a network namespace of the script's own (unshare --net), with the feed's
# test CA given to the driver. Environment: BENCH_MIB (200), BENCH_RUNS (3).
# Goal: updater <= 1.5 x the reference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${KV_BENCH_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "a network namespace of its own needs root" >&2; exit 2; }
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --net bash -c 'ip link set lo up && KV_BENCH_NETNS=1 exec "$0" "$@"' "$0" "$@"
fi
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

build=$(cd "${1:-$root/build}" && pwd)
mib=${BENCH_MIB:-200}
runs=${BENCH_RUNS:-3}
driver=$build/app/kestrelvane-desktop-driver
require_built "$driver"
version=0.2.0
pkg_path=/downloads/v/$version/Kestrelvane_${version}_x64-setup.exe

tmp=$(mktemp -d /tmp/kv-desktop-update.XXXXXX)
fake_pid=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

"$root/tests/fixtures/fake_cloud_certs.sh" "$tmp/certs"
minisign -G -W -p "$tmp/k.pub" -s "$tmp/k.key" >/dev/null </dev/null
head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/pkg"
minisign -S -s "$tmp/k.key" -m "$tmp/pkg" -x "$tmp/pkg.sig" -t "$(printf 'timestamp:1\tfile:pkg\tversion:%s' "$version")" \
  >/dev/null </dev/null

# The feed: stable.json naming the package, and the package itself with its length announced.
PYTHONPATH=$root/tests/fixtures python3 - "$tmp" "$version" "$pkg_path" >"$tmp/feed.log" 2>&1 <<'PY' &
import base64, json, os, sys, threading
from update_feed import UpdateFeed, file_pieces
tmp, version, pkg_path = sys.argv[1:]
with open(f"{tmp}/pkg.sig", "rb") as f:
    sig = base64.b64encode(f.read()).decode()
feed = UpdateFeed(f"{tmp}/certs")
feed.routes["/updates/stable.json"] = (200, {}, json.dumps({"version": version, "downloads": {
    "linux-x86_64": {"url": f"https://127.0.0.1{pkg_path}", "signature": sig}}}).encode())
feed.routes[pkg_path] = (200, {"Content-Length": str(os.path.getsize(f"{tmp}/pkg"))}, file_pieces(f"{tmp}/pkg"))
open(f"{tmp}/feed-ready", "w").close()
threading.Event().wait()
PY
fake_pid=$!
for _ in $(seq 100); do [[ -e $tmp/feed-ready ]] && break; sleep 0.1; done
[[ -e $tmp/feed-ready ]] || { echo "the feed did not start" >&2; cat "$tmp/feed.log" >&2; exit 1; }

# The reference: curl to a file, then minisign's own check of that file.
reference() {
  local start end
  rm -f "$tmp/ref.bin"
  start=$(date +%s.%N)
  curl -sS --fail --cacert "$tmp/certs/ca.pem" -o "$tmp/ref.bin" "https://127.0.0.1$pkg_path"
  minisign -Vm "$tmp/ref.bin" -x "$tmp/pkg.sig" -p "$tmp/k.pub" -q </dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# The updater: a fresh driver each run (a ready package is never fetched again), automatic checks
# off; the check runs first and is not timed.
updater() {
  rm -rf "$tmp/data"
  mkdir -m 0700 "$tmp/data" "$tmp/data/com.harrowmerle.kestrelvane"
  printf '{"automatic":false}' >"$tmp/data/com.harrowmerle.kestrelvane/desktop-updates.json"
  XDG_DATA_HOME=$tmp/data python3 - "$driver" "$(base64 -w0 "$tmp/k.pub")" "$tmp/certs/ca.pem" "$((mib * 1024 * 1024))" <<'PY'
import json, subprocess, sys, time
driver, key, ca, size = sys.argv[1:]
proc = subprocess.Popen([driver, "--update-host", "127.0.0.1", "--update-key", key, "--update-ca", ca, "--"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

def send(i, cmd):
    proc.stdin.write((json.dumps({"id": i, "window": "main", "cmd": cmd, "args": {}}) + "\n").encode())
    proc.stdin.flush()

def until(states):
    for raw in proc.stdout:
        o = json.loads(raw)
        if o.get("event") == "kestrelvane-update-status" and o["payload"]["state"] in states:
            return o["payload"]
    raise SystemExit("the driver ended")

send(1, "update_check")
if until(("available", "error", "idle"))["state"] != "available":
    raise SystemExit("the check found no release")
start = time.monotonic()
send(2, "update_download")
got = until(("ready", "error"))
took = time.monotonic() - start
if got["state"] != "ready" or got["downloadedBytes"] != int(size):
    raise SystemExit(f"the download failed: {got}")
proc.stdin.close()
proc.wait(timeout=60)
print(f"{took:.4f}")
PY
}

ref_times=()
upd_times=()
for _ in $(seq "$runs"); do
  ref_times+=("$(reference)")
  upd_times+=("$(updater)")
done
ref=$(printf '%s\n' "${ref_times[@]}" | median)
upd=$(printf '%s\n' "${upd_times[@]}" | median)
read -r load1 load5 _ </proc/loadavg
awk -v mib="$mib" -v runs="$runs" -v ref="$ref" -v upd="$upd" -v l1="$load1" -v l5="$load5" 'BEGIN {
  printf "%d MiB signed package, median of %d runs (load average %s %s)\n", mib, runs, l1, l5
  printf "updater (update_download to ready): %7.3f s  %7.1f MiB/s\n", upd, mib / upd
  printf "curl -o + minisign -Vm:             %7.3f s  %7.1f MiB/s\n", ref, mib / ref
  printf "ratio updater/reference: %.2f (goal <= 1.5)\n", upd / ref
}'
