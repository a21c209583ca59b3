#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [build-dir] [extra cmake args...] [-- ninja targets...]
# Compiles go through ccache when it is installed; the cache lives under the home folder and is
# keyed by paths relative to the checkout, so every build tree and every clone shares it.
# KV_JOBS=N limits the parallel compile jobs (default: ninja's own choice). It shows its progress
# and keeps the whole output in <build-dir>/build.log, whose last lines it prints on a failure.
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
mkdir -p "$dir"
log=$dir/build.log
: >"$log"
# The tail of the log, on a failure.
failed() {
  [[ -t 2 ]] && printf '\r\033[K' >&2
  echo "build: $1 failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
echo "build: configuring $dir (the full log: $log)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${cmake_args[@]}" >>"$log" 2>&1 ||
  failed "configuring"

# Ninja's "[done/total] what" lines go to the log; the console gets one line that follows them on
# a terminal, else a line at every tenth of the way.
progress() {
  local line step='' total='' shown=-1 tenth
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    # Ninja starts counting again after it regenerated its files (with another total).
    [[ ${BASH_REMATCH[2]} == "${total:-}" ]] || shown=-1
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    ((step > 0)) || continue
    if [[ -t 1 ]]; then
      local what=${BASH_REMATCH[3]} width=${COLUMNS:-100}
      printf '\r\033[Kbuild: [%s/%s] %s' "$step" "$total" "${what:0:$((width > 40 ? width - 30 : 10))}"
    else
      tenth=$((step * 10 / total))
      if ((tenth != shown)); then
        shown=$tenth
        echo "build: $step of $total steps ($((tenth * 10))%)"
      fi
    fi
  done
  if [[ -t 1 && -n $step ]]; then printf '\r\033[K'; fi
  return 0
}
# With pipefail the pipeline fails as ninja does.
NINJA_STATUS='[%f/%t] ' ninja -C "$dir" "${jobs[@]}" "${targets[@]}" 2>&1 | progress || failed "the build"
echo "build: done"
