#!/usr/bin/env bash
# SFTP read throughput of our client against OpenSSH's sftp, both fetching the same 256 MiB file
# from the sshd test fixture on 127.0.0.1 with 32 KiB requests, 64 outstanding.
#
#   bench/sftp_read.sh [BUILD_DIR]        (default: the build folder of this checkout; builds nothing; needs root)
#
# Environment: BENCH_MIB (file size, 256), BENCH_ROUNDS (3). The two clients take turns; each
# figure is the median over the rounds. The goal figure compares whole runs: login, SFTP start and
# the read (our client drops the bytes, sftp writes them to a file in /dev/shm). Beside it: the
# transfer alone (ours timed inside the program; sftp's run less a run fetching an empty file) and
# the client CPU time (ssh and sftp together against our one process).
# Goal: ours/openssh >= 0.9.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
mib=${BENCH_MIB:-256}
rounds=${BENCH_ROUNDS:-3}
bench_bin=$build/bin/sftp_read_bench
fixture=$src/tests/fixtures/sshd_fixture.sh
[[ -x $bench_bin ]] || { echo "missing $bench_bin (build the project first)" >&2; exit 2; }
command -v sftp >/dev/null || { echo "sftp not found (Debian package openssh-client)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

tmp=$(mktemp -d /tmp/kv-sftp-bench.XXXXXX)
shm=$(mktemp -d /dev/shm/kv-sftp-bench.XXXXXX)
remote_file=
empty_file=
cleanup() {
  [[ -n $remote_file ]] && rm -f "$remote_file" "$empty_file"
  KV_FIXTURE_OWNER_PID=$$ bash "$fixture" stop "$tmp/sshd" >/dev/null 2>&1 || true
  rm -rf "$tmp" "$shm"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# sshd reads the authorized keys as the login's user: the folders must be traversable by it.
chmod 0711 "$tmp"
mkdir "$tmp/sshd"
KV_FIXTURE_OWNER_PID=$$ bash "$fixture" start "$tmp/sshd" >/dev/null
# shellcheck disable=SC1091 # written by the fixture
source "$tmp/sshd/env"

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_file=$home/kv-sftp-bench-$$.bin
empty_file=$home/kv-sftp-bench-$$.empty
head -c $((mib * 1024 * 1024)) /dev/urandom >"$remote_file"
: >"$empty_file"
chown "$KEY_USER" "$remote_file" "$empty_file"
chmod 0600 "$remote_file" "$empty_file"
echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"

# One run of a command: prints "wall user system" seconds (children included) after its output.
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" 2>&3; } 3>&2 2>&1
}

# Our client: "bytes read_seconds total_seconds wall user system".
ours() {
  local out
  out=$(timed timeout 600 "$bench_bin" --host "$HOST" --port "$PORT" --user "$KEY_USER" --key "$KEY_PATH" \
    --host-key-pub "$HOST_KEY_PUB" --path "$remote_file" --read-bytes 32768 --in-flight 64) || return 1
  [[ $(field bytes "$out") == "$bytes" ]] || { echo "our client read a short file: $out" >&2; return 1; }
  echo "$(field seconds "$out") $(field total_seconds "$out") $(tail -n1 <<<"$out")"
}

sftp_get() {
  timeout 600 sftp -q -B 32768 -R 64 -b - -i "$KEY_PATH" -P "$PORT" -o BatchMode=yes \
    -o UserKnownHostsFile="$tmp/known_hosts" -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes \
    "$KEY_USER@$HOST" <<<"get $1 $shm/out" >/dev/null
}

# One sftp fetch of FILE: "wall user system"; fails unless SIZE bytes arrived.
openssh() {
  local file=$1 size=$2 out
  rm -f "$shm/out"
  out=$(timed sftp_get "$file") || return 1
  [[ $(stat -c %s "$shm/out") == "$size" ]] || { echo "sftp fetched a short file" >&2; return 1; }
  tail -n1 <<<"$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

bytes=$((mib * 1024 * 1024))

totals=() transfers=() cpus=() our_mb=() their_mb=() our_xfer=() their_xfer=()
for round in $(seq "$rounds"); do
  read -r o_read o_total _ o_user o_sys < <(ours) || { echo "our client failed" >&2; exit 1; }
  read -r s_wall s_user s_sys < <(openssh "$remote_file" "$bytes") || exit 1
  read -r z_wall _ _ < <(openssh "$empty_file" 0) || exit 1
  s_transfer=$(awk -v a="$s_wall" -v b="$z_wall" 'BEGIN { print a - b }')
  our_mb+=("$(mbps "$o_total")") their_mb+=("$(mbps "$s_wall")")
  our_xfer+=("$(mbps "$o_read")") their_xfer+=("$(mbps "$s_transfer")")
  totals+=("$(ratio "${our_mb[-1]}" "${their_mb[-1]}")")
  transfers+=("$(ratio "${our_xfer[-1]}" "${their_xfer[-1]}")")
  o_cpu=$(awk -v u="$o_user" -v s="$o_sys" 'BEGIN { print u + s }')
  s_cpu=$(awk -v u="$s_user" -v s="$s_sys" 'BEGIN { print u + s }')
  cpus+=("$(ratio "$s_cpu" "$o_cpu")")
  echo "round $round: ours ${our_mb[-1]} MB/s (transfer ${our_xfer[-1]} MB/s, CPU ${o_cpu} s)," \
       "openssh sftp ${their_mb[-1]} MB/s (transfer ${their_xfer[-1]} MB/s, CPU ${s_cpu} s), ratio ${totals[-1]}"
done

m() { printf '%s\n' "$@" | median; }
echo "median of $rounds rounds, $mib MiB, 32 KiB x 64 requests:"
echo "  whole run (login, SFTP start, read): ours $(m "${our_mb[@]}") MB/s, openssh sftp $(m "${their_mb[@]}") MB/s"
echo "  transfer alone (sftp: less a run on an empty file): ours $(m "${our_xfer[@]}") MB/s, openssh sftp $(m "${their_xfer[@]}") MB/s, ratio $(m "${transfers[@]}")"
echo "  client CPU, openssh (ssh + sftp) / ours: $(m "${cpus[@]}")"
awk -v r="$(m "${totals[@]}")" 'BEGIN { v = "missed"; if (r >= 0.9) v = "met"; printf "ratio ours/openssh, whole run: %.2f (goal >= 0.9: %s)\n", r, v }'
