#!/bin/sh
# Runs a command in a private mount namespace, with a fresh empty file system over the socket folder
# /tmp/kestrelvane-<uid> and over a scratch folder that becomes HOME and TMPDIR: the desktop accepts
# only the user's own socket, so its tests must not meet the user's runtime nor leave a socket or
# data folder behind. /run/user is an empty folder there, so that the programs take that socket
# folder whatever the machine's /run/user holds (a private /run/user/<uid> of a login would be
# theirs otherwise, and a test that opens the socket folder to others would move the socket out of
# it). The rest of /tmp stays visible, since the checkout and its build folder may live there.
# Needs the right to make mount namespaces: root (as in CI), or a user in a user namespace of their
# own, where what needs root (files of another user, another uid) is refused.
set -eu
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;  # listing the tests (at build time) touches nothing
esac
uid=$(id -u)
if [ -z "${KV_DESKTOP_ISOLATED:-}" ]; then
  scratch=$(mktemp -d /tmp/kv-isolated.XXXXXX)
  status=0
  as_user=''
  [ "$uid" -eq 0 ] || as_user='--user --map-current-user --keep-caps'
  # shellcheck disable=SC2086  # the options, one word each
  unshare $as_user --mount --propagation private env KV_DESKTOP_ISOLATED="$scratch" "$0" "$@" || status=$?
  rmdir "$scratch" 2>/dev/null || rm -rf "$scratch"
  exit $status
fi
scratch=$KV_DESKTOP_ISOLATED
mount -t tmpfs -o mode=0755 kv-test-scratch "$scratch"
mkdir -p "$scratch/home"
mkdir -m 1777 "$scratch/tmp"
base=/tmp/kestrelvane-$uid
mkdir -p -m 0700 "$base" # two suites starting at once both find it missing
mount -t tmpfs -o "mode=0700,uid=$uid" kv-test-socket "$base"
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755 kv-test-run /run/user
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
