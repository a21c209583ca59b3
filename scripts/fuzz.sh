#!/usr/bin/env bash
# Runs one fuzz target with clang's libFuzzer (AddressSanitizer + UndefinedBehaviorSanitizer).
#
#   scripts/fuzz.sh --list                     the targets, one a line
#   scripts/fuzz.sh TARGET SECONDS [ARGS...]   fuzz TARGET for SECONDS; ARGS go to libFuzzer
#
# The targets and the libraries they test are built with clang in their own tree (KV_FUZZ_BUILD,
# default build-fuzz in the checkout). The tree's corpus fuzz/corpus/TARGET seeds the run and is
# never written: new inputs go to a scratch folder in the build tree, kept across runs, and crashers
# to a crash folder there. To keep a crasher so that the normal test run replays it, copy it into
# fuzz/corpus/TARGET/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

targets() {
  local f
  for f in "$root"/fuzz/*_fuzz.cpp; do
    f=${f##*/}
    echo "${f%_fuzz.cpp}"
  done
}

usage() {
  echo "usage: scripts/fuzz.sh --list | scripts/fuzz.sh TARGET SECONDS [libFuzzer args...]" >&2
  exit 2
}

if [[ ${1:-} == --list ]]; then
  targets
  exit 0
fi
(($# >= 2)) || usage
target=$1 seconds=$2
shift 2
targets | grep -qx -- "$target" || { echo "fuzz: no target '$target' (scripts/fuzz.sh --list)" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a positive whole number" >&2; exit 2; }

"$root/scripts/setup.sh"
missing=()
for p in clang-14 libfuzzer-14-dev; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

dir=${KV_FUZZ_BUILD:-$root/build-fuzz}
echo "== build $target in $dir"
# KV_SANITIZE adds address,undefined (no recovery) to every compile and link; the libraries also get
# the fuzzer's coverage instrumentation, and the fuzz targets link libFuzzer itself.
"$root/scripts/build.sh" "$dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_SANITIZE=ON -DKV_UNIT_TESTS_ONLY=ON -DKV_FUZZ=ON -- "kv_fuzz_$target"

scratch=$dir/fuzz-corpus/$target
crashes=$dir/fuzz-crashes/$target
mkdir -p "$scratch" "$crashes"
started=$(mktemp "$dir/.fuzz-started.XXXXXX")
trap 'rm -f "$started"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "== fuzz $target for ${seconds}s (new inputs go to $scratch)"
status=0
"$dir/fuzz/kv_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$crashes/" "$@" "$scratch" "$root/fuzz/corpus/$target" || status=$?

mapfile -t found < <(find "$crashes" -type f -newer "$started")
if ((${#found[@]})); then
  echo "== $target: inputs that crashed, leaked or timed out:"
  printf '   %s\n' "${found[@]}"
  echo "   to keep one in the test run's replay: cp FILE $root/fuzz/corpus/$target/"
  exit 1
fi
if ((status != 0)); then
  echo "fuzz: $target ended with status $status" >&2
  exit "$status"
fi
echo "== $target: no crash in ${seconds}s"
