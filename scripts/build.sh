#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [build-dir] [extra cmake args...] [-- ninja targets...]
# Compiles go through ccache when it is installed; the cache lives under the home folder and is
# keyed by paths relative to the checkout, so every build tree and every clone shares it.
# KV_JOBS=N limits the parallel compile jobs (default: ninja's own choice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake_args=()
while (($#)) && [[ $1 != -- ]]; do cmake_args+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
targets=("$@")
jobs=()
[[ -n ${KV_JOBS:-} ]] && jobs=(-j "$KV_JOBS")

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kestrelvane-ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${cmake_args[@]}" >/dev/null
ninja -C "$dir" "${jobs[@]}" "${targets[@]}" >/dev/null || ninja -C "$dir" "${jobs[@]}" "${targets[@]}"   # second run shows the failure
