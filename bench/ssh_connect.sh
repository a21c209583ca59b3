#!/usr/bin/env bash
# Starts the test sshd, then times connectVerified against OpenSSH's client on it.
#   bench/ssh_connect.sh [BUILD_DIR] [RUNS]     (needs root, like the fixture)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-30}
dir=$(mktemp -d)
trap 'bash "$root/tests/fixtures/sshd_fixture.sh" stop "$dir"; rm -rf "$dir"' EXIT
KV_FIXTURE_OWNER_PID=$$ bash "$root/tests/fixtures/sshd_fixture.sh" start "$dir"
# shellcheck disable=SC1091
source "$dir/env"
read -r type blob _ <"$HOST_KEY_PUB"
echo "[$HOST]:$PORT $type $blob" >"$dir/known_hosts"
"$build/bin/ssh_connect_bench" --host "$HOST" --port "$PORT" --user "$KEY_USER" --key "$KEY_PATH" \
  --known-hosts "$dir/known_hosts" --runs "$runs"
