#!/usr/bin/env bash
# Chunked transfers through the runtime against the test sshd, on one 256 MiB random file:
#   - download as the desktop does, by a native client (bench/transfer_bench.cpp): one
#     files.download.read per connection, each reply parsed, its chunk base64-decoded and fed to a
#     running SHA-256, checked against the runtime's digest at the end; the client's own base64
#     and digest work is printed apart;
#   - the same file with `sftp -B 262144 -R 1` (one 256 KiB request at a time: the ceiling of a
#     protocol that asks for one chunk at a time) and with plain `sftp`;
#   - upload in 256 KiB chunks (files.upload.begin, chunk, commit) and with `sftp put`;
#   - 50 files.list of an empty folder: the one SFTP channel that each upload chunk pays.
# Login time (an `sftp` run with an empty batch) is taken off the sftp figures. Prints MiB/s, the
# ratios and the runtime's peak resident memory.
#   bench/transfer.sh [BUILD_DIR]     (default: the build folder of this checkout; needs root)
# Environment: BENCH_MIB (256); BENCH_RUNTIME, another runtime program to measure with this
# build's client (a reference build's, for a figure before and after in one run).
# Goals: download >= 0.6 x the one-at-a-time sftp; upload >= 0.8 x (256 KiB / files.list median).
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
mib=${BENCH_MIB:-256}
runtime_bin=${BENCH_RUNTIME:-$build/bin/kestrelvane-runtime}
load_bin=$build/bin/http_load
client_bin=$build/bin/transfer_bench
fixture=$repo/tests/fixtures/sshd_fixture.sh
require_built "$runtime_bin" "$load_bin" "$client_bin"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "tbench$$")
tmp=$(mktemp -d /tmp/kv-transfer-bench.XXXXXX)
runtime_pid=
fixture_started=
remote_dir=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-transfer-bench-$$
install -d -o "$KEY_USER" -m 0755 "$remote_dir" "$remote_dir/empty" "$remote_dir/up"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$remote_dir/source.bin"
chown "$KEY_USER" "$remote_dir/source.bin"
expected=$(sha256sum "$remote_dir/source.bin" | cut -c1-64)

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
sftp_opts=(-q -i "$KEY_PATH" -P "$PORT" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes)
seconds() {  # seconds COMMAND... -> wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
: >"$tmp/empty.batch"
login=$(for _ in 1 2 3; do seconds sftp "${sftp_opts[@]}" -b "$tmp/empty.batch" "$KEY_USER@$HOST"; echo; done | median)
echo "get $remote_dir/source.bin $tmp/sftp-one.bin" >"$tmp/get.batch"
sftp_one=$(seconds sftp "${sftp_opts[@]}" -B 262144 -R 1 -b "$tmp/get.batch" "$KEY_USER@$HOST")
echo "get $remote_dir/source.bin $tmp/sftp-plain.bin" >"$tmp/get.batch"
sftp_plain=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/get.batch" "$KEY_USER@$HOST")
echo "put $tmp/sftp-plain.bin $remote_dir/up/sftp-put.bin" >"$tmp/put.batch"
sftp_put=$(seconds sftp "${sftp_opts[@]}" -b "$tmp/put.batch" "$KEY_USER@$HOST")
rm -f "$tmp/sftp-one.bin"

# The desktop's side of the protocol, native as the desktop is (bench/transfer_bench.cpp): one
# request per connection, JSON replies, base64 chunks.
"$client_bin" --socket "$runtime_sock" --host "$HOST" --port "$PORT" --user "$KEY_USER" --key "$KEY_PATH" \
  --fingerprint "$fingerprint" --remote "$remote_dir" --expected "$expected" --local "$tmp/sftp-plain.bin" >"$tmp/figures"
read -r download upload list_median download_client upload_client refused <"$tmp/figures"
cmp -s "$tmp/sftp-plain.bin" "$remote_dir/up/runtime.bin" || { echo "the uploaded file differs" >&2; exit 1; }
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$runtime_pid/status")

awk -v mib="$mib" -v login="$login" -v one="$sftp_one" -v plain="$sftp_plain" -v put="$sftp_put" \
  -v dl="$download" -v ul="$upload" -v list="$list_median" -v peak="$peak" \
  -v dlc="$download_client" -v ulc="$upload_client" -v refused="$refused" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  one -= login; plain -= login; put -= login
  printf "file of %d MiB; sftp login %.0f ms (taken off the sftp figures); load average %s\n", mib, login * 1000, load
  printf "download, runtime (desktop style):  %7.1f MiB/s\n", mib / dl
  printf "download, sftp -B 262144 -R 1:      %7.1f MiB/s\n", mib / one
  printf "download, sftp:                     %7.1f MiB/s\n", mib / plain
  printf "upload, runtime (256 KiB chunks):   %7.1f MiB/s\n", mib / ul
  printf "upload, sftp put:                   %7.1f MiB/s\n", mib / put
  printf "files.list of an empty folder:      %7.1f ms median of 50\n", list * 1000
  goal_ul = 0.8 * 0.25 / list
  chunks = mib * 4
  printf "download / one-at-a-time sftp: %.2f (goal >= 0.6)\n", one / dl
  printf "  a chunk: runtime %.2f ms, sftp %.2f ms; a refused read on a fresh connection %.2f ms (the protocol floor)\n", dl / chunks * 1000, one / chunks * 1000, refused * 1000
  printf "download / sftp:               %.2f\n", plain / dl
  printf "upload: %.1f MiB/s against the goal 0.8 x 256 KiB / files.list = %.1f MiB/s (%.2f)\n", mib / ul, goal_ul, (mib / ul) / goal_ul
  printf "upload / sftp put:             %.2f\n", put / ul
  printf "client base64 work: download %.0f ms, upload %.0f ms (included above)\n", dlc * 1000, ulc * 1000
  printf "runtime peak RSS: %.1f MiB\n", peak / 1024
}'
