#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit and integration tests) and a
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) of the unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh" --test-peers

echo "== build"
# The test tree reads the fake cloud service's address and CA from the environment (KV_TEST_HOOKS).
"$root/scripts/build.sh" "$root/build" -DKV_TEST_HOOKS=ON
echo "== build (sanitizers)"
"$root/scripts/build.sh" "$root/build-asan" -DKV_SANITIZE=ON -DKV_UNIT_TESTS_ONLY=ON -- kv_unit_tests kv_link_base_platform kv_fuzz_targets kv_desktop_unit_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== unit tests (sanitizers)"
ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== unit tests"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600 -L unit || status=1
# The integration tests run real peers (sshd, browsers, X servers) side by side on a loaded machine:
# one that fails gets a second try, and every failed try is listed at the end, so that a test that
# is not steady stays in view.
echo "== integration tests"
log="$root/build/integration-tests.log"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600 -L integration --repeat until-pass:2 2>&1 |
  tee "$log" || status=1
failed='\*\*\*(Failed|Timeout|Exception)'
if grep -Eq "$failed" "$log"; then
  echo "== failed tries (a test that passed on its second try is listed here too):"
  grep -E "$failed" "$log" | sed -E 's/^ *[0-9]*\/?[0-9]* *//; s/ \.{3,}/ /'
fi
exit $status
