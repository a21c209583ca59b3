#!/usr/bin/env bash
# The credential vault's two user-facing waits, in one run, against the fake cloud service, the
# sshd test fixture and a private session bus with an unlocked gnome-keyring:
#  1. cloud.vault.unlock on a second device (key derivation, GET /v1/vault, the key saved through
#     the keychain helper, the sync's GET) against the `argon2` tool with the same parameters plus
#     curl GET and PUT of /v1/vault with the same bodies. BENCH_ROUNDS (10) each, alternating; the
#     device is locked again between rounds. Goal: median <= 1.5 x.
#  2. session.open of a connection whose key comes from the vault against session.open with an
#     explicit keyPath to the same key, 30 each, alternating. Goal: median <= 1.1 x.
#
#   bench/vault.sh [BUILD_DIR]   (default: the build folder of this checkout, configured with
#                                 -DKV_TEST_HOOKS=ON as scripts/test.sh does; builds nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runtime=$build/app/binaries/kestrelvane-runtime
load_bin=$build/bin/http_load
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
require_built "$runtime" "$build/app/kestrelvane-desktop" "$load_bin"
for tool in argon2 dbus-run-session gnome-keyring-daemon dbus-send curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh --test-peers installs it)" >&2; exit 2; }
done

in_private_bus KV_VAULT_BENCH_BUS "$build"

tmp=$(mktemp -d /tmp/kv-vault-bench.XXXXXX)
keyring_pid= second_pid=
cleanup() {
  stop_pid "$keyring_pid"
  stop_pid "$second_pid"
  bench_cleanup
}
trap cleanup EXIT
gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 < <(printf pw) &
keyring_pid=$!
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

start_fake_cloud "$root"
start_fixture "$root/tests/fixtures/sshd_fixture.sh"
export KESTRELVANE_TEST_CLOUD_BASE=$base KESTRELVANE_TEST_CLOUD_CA=$tmp/certs/ca.pem

# Milliseconds of one command by bash's own clock.
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v us=$(( ${end/./} - ${start/./} )) 'BEGIN { printf "%.3f\n", us / 1000 }'
}
# Fails unless the reply has a result: ok REPLY.
ok() { [[ $1 == '{"result":'* ]] || { echo "unexpected reply: $1" >&2; exit 1; }; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["result"][sys.argv[1]])' "$1"; }
password='vault password 1'
signin='{"username":"ann","password":"correct horse","deviceName":"%s"}'

# The first device makes the vault.
mkdir "$tmp/a" "$tmp/b"
runtime_sock=$(runtime_socket "vault-bench-a-$$")
start_runtime "$runtime" "$runtime_sock" "$tmp/a/data" "$tmp/a/log" "$load_bin"
ok "$(rpc "{\"method\":\"cloud.register\",\"params\":$(printf "$signin" a)}")"
ok "$(rpc "{\"method\":\"cloud.vault.enable\",\"params\":{\"password\":\"$password\"}}")"
first_sock=$runtime_sock

# The second device. Both devices share this keyring and the account, so each round's lock
# deletes the saved key before the next unlock saves it again.
second_sock=$(runtime_socket "vault-bench-b-$$")
"$runtime" serve --socket "$second_sock" --data-dir "$tmp/b/data" >"$tmp/b/log" 2>&1 &
second_pid=$!
wait_ready "$second_sock" "$second_pid" "$load_bin" || { cat "$tmp/b/log" >&2; exit 1; }
runtime_sock=$second_sock
ok "$(rpc "{\"method\":\"cloud.login\",\"params\":$(printf "$signin" b)}")"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$tmp/b/data/cloud-private.json")

unlock() { ok "$(rpc "{\"method\":\"cloud.vault.unlock\",\"params\":{\"password\":\"$password\"}}")"; }
lock() { ok "$(rpc '{"method":"cloud.vault.lock","params":{}}')"; }
cloud_curl() { curl -s -m 30 --cacert "$tmp/certs/ca.pem" -H "Authorization: Bearer $token" -H 'Accept: application/json' "$@"; }
reference() {
  printf %s "$password" | argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -r >/dev/null
  # The PUT body is the reply without its time stamp: {revision, envelope}.
  cloud_curl "$base/v1/vault" | sed 's/"updatedAt":"[^"]*",//' >"$tmp/put.json"
  cloud_curl -X PUT -H 'Content-Type: application/json' --data-binary "@$tmp/put.json" "$base/v1/vault" >/dev/null
}
rounds=${BENCH_ROUNDS:-10}
unlocks=() refs=()
for _ in $(seq "$rounds"); do
  unlocks+=("$(elapsed_ms unlock)")
  lock
  refs+=("$(elapsed_ms reference)")
done
u=$(printf '%s\n' "${unlocks[@]}" | median)
r=$(printf '%s\n' "${refs[@]}" | median)

# Logins: one connection remembered in the vault with its key file then forgotten, one with an
# explicit key path to the same key.
runtime_sock=$first_sock
cp "$KEY_PATH" "$tmp/id_vault"
conn=$(rpc "{\"method\":\"connection.upsert\",\"params\":{\"name\":\"v\",\"host\":\"$HOST\",\"port\":$PORT,\"user\":\"$KEY_USER\",\"keyPath\":\"$tmp/id_vault\"}}" | field id)
open_session() {
  local reply
  reply=$(rpc "{\"method\":\"session.open\",\"params\":{\"connectionId\":\"$conn\",\"trustFingerprint\":\"$fingerprint\"$1}}")
  ok "$reply"
  rpc "{\"method\":\"session.close\",\"params\":{\"sessionId\":\"$(field id <<<"$reply")\"}}" >/dev/null
}
open_session ',"rememberCredentials":true'
rm "$tmp/id_vault"
ok "$(rpc "{\"method\":\"connection.upsert\",\"params\":{\"id\":\"$conn\",\"name\":\"v\",\"host\":\"$HOST\",\"port\":$PORT,\"user\":\"$KEY_USER\"}}")"
timed_open() {
  local start=$EPOCHREALTIME reply
  reply=$(rpc "{\"method\":\"session.open\",\"params\":{\"connectionId\":\"$conn\",\"trustFingerprint\":\"$fingerprint\"$1}}")
  local end=$EPOCHREALTIME
  ok "$reply"
  rpc "{\"method\":\"session.close\",\"params\":{\"sessionId\":\"$(field id <<<"$reply")\"}}" >/dev/null
  awk -v us=$(( ${end/./} - ${start/./} )) 'BEGIN { printf "%.3f\n", us / 1000 }'
}
vault_opens=() explicit_opens=()
for _ in $(seq 30); do
  vault_opens+=("$(timed_open '')")
  explicit_opens+=("$(timed_open ",\"auth\":{\"keyPath\":\"$KEY_PATH\"}")")
done
v=$(printf '%s\n' "${vault_opens[@]}" | median)
e=$(printf '%s\n' "${explicit_opens[@]}" | median)

awk -v u="$u" -v r="$r" -v v="$v" -v e="$e" -v n="$rounds" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "load average %s\n", load
  printf "unlock on a second device, %d runs each, alternating\n", n
  printf "  cloud.vault.unlock:           median %.1f ms\n", u
  printf "  argon2 + curl GET + curl PUT: median %.1f ms\n", r
  printf "  ratio:                        %.2f (goal <= 1.50)\n", u / r
  printf "session.open, 30 runs each, alternating\n"
  printf "  key from the vault:           median %.1f ms\n", v
  printf "  explicit keyPath:             median %.1f ms\n", e
  printf "  ratio:                        %.2f (goal <= 1.10)\n", v / e
}'
