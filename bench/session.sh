#!/usr/bin/env bash
# SSH terminal sessions through the runtime against a real sshd (tests/fixtures/sshd_fixture.sh):
#   memory  the runtime's RSS with idle open sessions;
#   echo    keystroke-to-readable-echo time at a shell prompt, polled with session.read;
#   bulk    `head -c 64M /dev/urandom | base64` read through session.read, beside OpenSSH's own
#           ssh -tt running the same command with its output to /dev/null, timed in the same run
#           (the reference: the runtime's shell has a pseudo-terminal on the server, as ssh -tt
#           has, and the terminal caps the rate; plain ssh, without one, is shown for information).
#
#   bench/session.sh [BUILD_DIR]        (default: the build folder of this checkout; builds nothing; needs root)
#
# Environment: BENCH_BYTES (64M), BENCH_ROUNDS (3; bulk rounds, runtime and ssh take turns),
# BENCH_KEYSTROKES (1000), BENCH_SESSIONS (10). Bulk figures are medians over the rounds.
# Goals: bulk >= 0.8 x ssh -tt, echo median < 1 ms, RSS with 10 idle sessions <= 30 MiB.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
bytes=${BENCH_BYTES:-64M}
rounds=${BENCH_ROUNDS:-3}
keystrokes=${BENCH_KEYSTROKES:-1000}
idle_sessions=${BENCH_SESSIONS:-10}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
bench_bin=$build/bin/session_bench
fixture=$repo/tests/fixtures/sshd_fixture.sh
for f in "$runtime_bin" "$load_bin" "$bench_bin"; do
  [[ -x $f ]] || { echo "missing $f (build the project first)" >&2; exit 2; }
done
for c in ssh ssh-keygen /usr/sbin/sshd; do
  command -v "$c" >/dev/null || { echo "$c not found (Debian packages openssh-client, openssh-server)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "sbench$$")
tmp=$(mktemp -d /tmp/kv-session-bench.XXXXXX)
runtime_pid=
fixture_started=
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
ssh_cmd=(ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile="$tmp/known_hosts" -o GlobalKnownHostsFile=/dev/null
         -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i "$KEY_PATH" -p "$PORT" "$KEY_USER@$HOST")
remote_command="head -c $bytes /dev/urandom | base64"

start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1

# One session_bench run; prints its figures line. Bounded by a generous time-out of its own.
bench() {
  local mode=$1 limit=$2; shift 2
  timeout "$limit" "$bench_bin" --mode "$mode" --socket "$runtime_sock" --host "$HOST" --port "$PORT" \
    --user "$KEY_USER" --key-path "$KEY_PATH" --fingerprint "$fingerprint" --runtime-pid "$runtime_pid" "$@" || {
    echo "session_bench $mode failed; runtime log:" >&2
    tail -n 20 "$tmp/runtime.log" >&2
    return 1
  }
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
# Wall-clock seconds of one ssh command (arguments after the login), its output to /dev/null.
time_ssh() {
  local began ended
  began=$EPOCHREALTIME
  timeout 300 "${ssh_cmd[@]}" "$@" </dev/null >/dev/null || { echo "ssh $* failed" >&2; return 1; }
  ended=$EPOCHREALTIME
  awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.3f\n", b - a }'
}

memory=$(bench memory 180 --sessions "$idle_sessions") || exit 1
echo_line=$(bench echo 180 --keystrokes "$keystrokes") || exit 1

# Payload: the base64 text as ssh delivers it ("\n" line ends); the terminal adds a "\r" a line.
payload=$(head -c "$bytes" /dev/zero | base64 | wc -c)
setup=()
for _ in 1 2 3; do t=$(time_ssh true) || exit 1; setup+=("$t"); done
setup_s=$(printf '%s\n' "${setup[@]}" | median)
echo "payload $payload bytes (base64 of $bytes random bytes); ssh login and 'true' alone: ${setup_s} s"
runtime_s=() ssh_s=() sshtt_s=() ratios=() ratios_tt=() lost_total=0
for round in $(seq "$rounds"); do
  line=$(bench bulk 360 --bytes "$bytes") || exit 1
  s=$(time_ssh "$remote_command") || exit 1
  tt=$(time_ssh -q -tt "$remote_command") || exit 1
  r=$(field seconds "$line")
  lost=$(field lost "$line")
  lost_total=$((lost_total + lost))
  runtime_s+=("$r") ssh_s+=("$s") sshtt_s+=("$tt")
  ratios+=("$(awk -v a="$s" -v b="$r" 'BEGIN { printf "%.3f", a / b }')")
  ratios_tt+=("$(awk -v a="$tt" -v b="$r" 'BEGIN { printf "%.3f", a / b }')")
  awk -v p="$payload" -v r="$r" -v s="$s" -v tt="$tt" -v q="${ratios_tt[-1]}" -v line="$line" -v n="$round" 'BEGIN {
    printf "round %d: runtime %.1f MB/s (%.2f s), ssh -tt %.1f MB/s (%.2f s), ssh %.1f MB/s (%.2f s), runtime/ssh -tt %.2f\n",
      n, p / r / 1e6, r, p / tt / 1e6, tt, p / s / 1e6, s, q
    sub(/^bulk /, "", line); printf "         %s\n", line }'
done
rss_after=$(rss_kib "$runtime_pid")

r=$(printf '%s\n' "${runtime_s[@]}" | median)
s=$(printf '%s\n' "${ssh_s[@]}" | median)
tt=$(printf '%s\n' "${sshtt_s[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
ratio_tt=$(printf '%s\n' "${ratios_tt[@]}" | median)
echo
echo "== SSH sessions through the runtime (median of $rounds bulk rounds) =="
# The runtime's terminal has a pseudo-terminal on the server, as has ssh -tt: that is the reference.
# Plain ssh has none, and the terminal is not what caps it: its figure is for information only.
awk -v p="$payload" -v r="$r" -v s="$s" -v tt="$tt" -v q="$ratio" -v qt="$ratio_tt" -v setup="$setup_s" -v lost="$lost_total" 'BEGIN {
  v = "missed"; if (qt >= 0.8 && lost == 0) v = "met"
  printf "bulk:   runtime %.1f MB/s, ssh -tt %.1f MB/s; runtime/ssh -tt %.2f (goal >= 0.8: %s)\n", p / r / 1e6, p / tt / 1e6, qt, v
  printf "        without ssh'\''s own login (%.2f s): ssh -tt %.1f MB/s, runtime/ssh -tt %.2f\n",
    setup, p / (tt - setup) / 1e6, (tt - setup) / r
  printf "        plain ssh (no pseudo-terminal, no reference for a terminal) %.1f MB/s: runtime/ssh %.2f\n",
    p / s / 1e6, q
  if (lost > 0) printf "        the reader fell more than the 2 MiB ring behind: %d bytes lost in all rounds\n", lost }'
awk -v med="$(field median_us "$echo_line")" -v p90="$(field p90_us "$echo_line")" -v p99="$(field p99_us "$echo_line")" \
    -v lo="$(field min_us "$echo_line")" -v hi="$(field max_us "$echo_line")" \
    -v w="$(field write_median_us "$echo_line")" -v polls="$(field reads_per_key "$echo_line")" -v n="$keystrokes" 'BEGIN {
  v = "missed"; if (med < 1000) v = "met"
  printf "echo:   median %.3f ms, p99 %.3f ms over %d keystrokes (goal median < 1 ms: %s)\n", med / 1000, p99 / 1000, n, v
  printf "        p90 %.3f ms, min %.3f ms, max %.3f ms\n", p90 / 1000, lo / 1000, hi / 1000
  printf "        session.write alone: median %.3f ms; %.1f session.read polls a keystroke\n", w / 1000, polls }'
awk -v n="$(field sessions "$memory")" -v b="$(field before_kib "$memory")" -v i="$(field idle_kib "$memory")" \
    -v a="$rss_after" 'BEGIN {
  v = "missed"; if (i <= 30 * 1024) v = "met"
  printf "memory: runtime RSS %.1f MiB with %d idle sessions (goal <= 30 MiB: %s); %.1f MiB before them, %.1f MiB a session\n",
    i / 1024, n, v, b / 1024, (i - b) / 1024 / n
  printf "        %.1f MiB after the bulk rounds\n", a / 1024 }'
