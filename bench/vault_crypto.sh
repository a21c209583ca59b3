#!/usr/bin/env bash
# The vault's two costly steps, in one run:
#  1. the key derivation: vaultPasswordKey against the `argon2` tool with the same parameters
#     (t=3, m=2^16 KiB, p=4, 32 bytes), 10 runs each, alternating. Goal: median <= 1.1 x argon2.
#  2. a key get through nativeVaultKeychain (one kestrelvane-desktop process and the Secret
#     Service) against `secret-tool lookup` of the same item, BENCH_ROUNDS (20) each, alternating,
#     on a private session bus with an unlocked gnome-keyring. Goal: median <= 1.5 x secret-tool.
#
#   bench/vault_crypto.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bin/vault_crypto_bench
program=$build/app/kestrelvane-desktop
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
require_built "$bench" "$program"
for tool in argon2 dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh --test-peers installs it)" >&2; exit 2; }
done

in_private_bus KV_VAULT_BENCH_BUS "$build"

# Milliseconds of one command by bash's own clock.
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v us=$(( ${end/./} - ${start/./} )) 'BEGIN { printf "%.3f\n", us / 1000 }'
}
tool_derive() { printf %s "correct horse battery" | argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -r; }

derive=() tool=()
for _ in $(seq 10); do
  derive+=("$("$bench" derive 1)")
  tool+=("$(elapsed_ms tool_derive)")
done
d=$(printf '%s\n' "${derive[@]}" | median)
t=$(printf '%s\n' "${tool[@]}" | median)

rounds=${BENCH_ROUNDS:-20}
schema=com.harrowmerle.kestrelvane.vault.v1
account="bench-vault"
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
[[ $(printf '{"action":"set","account":"%s","value":"%s"}' "$account" "$key" | "$program" --credential-keychain) == \
   '{"ok":true}' ]] || { echo "set failed" >&2; exit 1; }
tool_lookup() { secret-tool lookup xdg:schema "$schema" account "$account"; }
get=() lookup=()
for _ in $(seq "$rounds"); do
  get+=("$("$bench" get "$program" "$account" 1)")
  lookup+=("$(elapsed_ms tool_lookup)")
done
printf '{"action":"delete","account":"%s"}' "$account" | "$program" --credential-keychain >/dev/null
g=$(printf '%s\n' "${get[@]}" | median)
l=$(printf '%s\n' "${lookup[@]}" | median)

awk -v d="$d" -v t="$t" -v g="$g" -v l="$l" -v n="$rounds" 'BEGIN {
  printf "key derivation, 10 runs each, alternating\n"
  printf "  vaultPasswordKey:        median %.1f ms\n", d
  printf "  argon2 tool:             median %.1f ms\n", t
  printf "  ratio:                   %.2f (goal <= 1.10)\n", d / t
  printf "key get, %d runs each, alternating\n", n
  printf "  nativeVaultKeychain Get: median %.1f ms\n", g
  printf "  secret-tool lookup:      median %.1f ms\n", l
  printf "  ratio:                   %.2f (goal <= 1.50)\n", g / l
}'
