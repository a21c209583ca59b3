#!/usr/bin/env bash
# The credential-keychain mode as the runtime uses it: N get round trips of
# `kestrelvane-desktop --credential-keychain`, a new process each (request on standard input, one
# line back), beside N `secret-tool lookup` of the same item, in one session bus with an unlocked
# gnome-keyring. The two alternate, so that a loaded machine weighs on both alike.
#
#   bench/keychain.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_ROUNDS (N, 100). Prints both medians and their ratio. Goal: ratio <= 1.5 (the
# program's start-up is in its time: the mode must build no window).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program=$build/app/kestrelvane-desktop
[[ -x $program ]] || { echo "missing $program (build the project first)" >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh --test-peers installs it)" >&2; exit 2; }
done

# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
in_private_bus KV_KEYCHAIN_BENCH_BUS "$build"

rounds=${BENCH_ROUNDS:-100}
schema=com.harrowmerle.kestrelvane.vault.v1
account=bench-account

keyring_pid=
trap 'stop_pid "$keyring_pid"' EXIT
gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 < <(printf pw) &
keyring_pid=$!
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

key=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
req=$HOME/request.json
printf '{"action":"set","account":"%s","value":"%s"}' "$account" "$key" >"$req"
[[ $("$program" --credential-keychain <"$req") == '{"ok":true}' ]] || { echo "set failed" >&2; exit 1; }
printf '{"action":"get","account":"%s"}' "$account" >"$req"
[[ $("$program" --credential-keychain <"$req") == "{\"value\":\"$key\"}" ]] || { echo "get failed" >&2; exit 1; }
[[ $(secret-tool lookup xdg:schema "$schema" account "$account" | base64 -w0 | tr '+/' '-_' | tr -d '=') == "$key" ]] ||
  { echo "secret-tool lookup failed" >&2; exit 1; }

# Microseconds of one command, from bash's own clock (no extra process in the measure).
elapsed_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}
program_get() { "$program" --credential-keychain <"$req"; }
tool_lookup() { secret-tool lookup xdg:schema "$schema" account "$account"; }

program_us=() tool_us=()
for _ in $(seq "$rounds"); do
  program_us+=("$(elapsed_us program_get)")
  tool_us+=("$(elapsed_us tool_lookup)")
done

printf '{"action":"delete","account":"%s"}' "$account" >"$req"
"$program" --credential-keychain <"$req" >/dev/null

p=$(printf '%s\n' "${program_us[@]}" | median)
t=$(printf '%s\n' "${tool_us[@]}" | median)
awk -v p="$p" -v t="$t" -v n="$rounds" 'BEGIN {
  printf "get round trips: %d each, alternating\n", n
  printf "kestrelvane-desktop --credential-keychain: median %.1f ms\n", p / 1000
  printf "secret-tool lookup:                        median %.1f ms\n", t / 1000
  printf "ratio program/secret-tool:                 %.2f (goal <= 1.50)\n", p / t
}'
