#!/usr/bin/env bash
# Sets up, builds and runs the runtime service on its default socket and data folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Never the test hooks, even when the shared tree was last configured by the test command.
"$root/scripts/build.sh" "$root/build" -DKV_TEST_HOOKS=OFF
exec "$root/build/bin/kestrelvane-runtime" serve "$@"
