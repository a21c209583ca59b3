#!/bin/sh
# Runs a command in a private mount namespace, with fresh empty file systems over the socket base
# folders (/tmp/kestrelvane-<uid> and the user's runtime folder) and over a scratch folder that
# becomes HOME and TMPDIR: the desktop accepts only the user's own socket, so its tests must not meet
# the user's runtime nor leave a socket or data folder behind. The rest of /tmp stays visible, since
# the checkout and its build folder may live there.
# Needs the right to make mount namespaces (root, as in CI).
set -eu
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;  # listing the tests (at build time) touches nothing
esac
uid=$(id -u)
if [ -z "${KV_DESKTOP_ISOLATED:-}" ]; then
  scratch=$(mktemp -d /tmp/kv-isolated.XXXXXX)
  status=0
  unshare --mount --propagation private env KV_DESKTOP_ISOLATED="$scratch" "$0" "$@" || status=$?
  rmdir "$scratch" 2>/dev/null || rm -rf "$scratch"
  exit $status
fi
scratch=$KV_DESKTOP_ISOLATED
mount -t tmpfs -o mode=0755 kv-test-scratch "$scratch"
mkdir -p "$scratch/home"
mkdir -m 1777 "$scratch/tmp"
base=/tmp/kestrelvane-$uid
[ -d "$base" ] || mkdir -m 0700 "$base"
mount -t tmpfs -o "mode=0700,uid=$uid" kv-test-socket "$base"
if [ -d "/run/user/$uid" ]; then
  mount -t tmpfs -o "mode=0700,uid=$uid" kv-test-run "/run/user/$uid"
fi
HOME=$scratch/home
TMPDIR=$scratch/tmp
export HOME TMPDIR
unset XDG_DATA_HOME XDG_RUNTIME_DIR
status=0
"$@" || status=$?

# What the command left running in this namespace (the per-user runtime the desktop started, a
# fixture's server) goes with it: asked to stop, killed after 3 s.
leftovers() {
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" != "$$" ] && [ "$entry/ns/mnt" -ef /proc/$$/ns/mnt ] && echo "$pid"
  done
  return 0
}
list=$scratch/leftovers
signal=TERM
round=0
while leftovers > "$list" && [ -s "$list" ] && [ $round -lt 20 ]; do
  round=$((round + 1))
  [ $round -gt 15 ] && signal=KILL
  # shellcheck disable=SC2046
  kill -s $signal $(cat "$list") 2>/dev/null || true
  sleep 0.2
done
exit $status
