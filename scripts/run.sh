#!/usr/bin/env bash
# Sets up, builds and runs the runtime service on its default socket and data folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/kestrelvane-runtime" serve "$@"
