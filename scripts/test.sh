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

# The tests run as root: their peers need it (sshd logins of the fixtures' users, network
# namespaces, files and sockets of other uids, mount namespaces). A user with sudo builds as
# themselves and runs the tests through sudo; whatever the root run leaves in the checkout or in
# the compiler cache (the package tests build with it) is given back to the user, however the run
# ends, so that both stay wholly the user's.
# give_back: what another uid owns in the checkout and the compiler cache becomes the user's.
# shellcheck disable=SC2317  # run by the EXIT trap
give_back() {
  local places=("$root")
  [[ -d $ccache_dir ]] && places+=("$ccache_dir")
  sudo find "${places[@]}" -xdev ! -user "$(id -u)" -exec chown -h "$(id -u):$(id -g)" {} + || true
}
as_root=(env)
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "test: the tests need root (their SSH, network and namespace fixtures): run this as root or as a user with sudo" >&2
    exit 1
  fi
  sudo -v
  as_root=(sudo env)
  ccache_dir=${CCACHE_DIR:-$HOME/.cache/kestrelvane-ccache}
  trap give_back EXIT
fi

as_root+=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
status=0
echo "== unit tests (sanitizers)"
"${as_root[@]}" ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== unit tests"
"${as_root[@]}" ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600 -L unit || status=1
# The integration tests run real peers (sshd, browsers, X servers) side by side on a loaded machine:
# one that fails gets a second try, and every failed try is listed at the end, so that a test that
# is not steady stays in view.
echo "== integration tests"
log="$root/build/integration-tests.log"
"${as_root[@]}" ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600 -L integration --repeat until-pass:2 2>&1 |
  tee "$log" || status=1
failed='\*\*\*(Failed|Timeout|Exception)'
if grep -Eq "$failed" "$log"; then
  echo "== failed tries (a test that passed on its second try is listed here too):"
  grep -E "$failed" "$log" | sed -E 's/^ *[0-9]*\/?[0-9]* *//; s/ \.{3,}/ /'
fi
exit $status
