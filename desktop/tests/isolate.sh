#!/bin/sh
# Runs a command in a private mount namespace, with fresh empty file systems over the socket base
# folders (/tmp/kestrelvane-<uid> and the user's runtime folder) and over a scratch folder that
# becomes HOME and TMPDIR: the desktop accepts only the user's own socket, so its tests must not meet
# the user's runtime nor leave a socket or data folder behind. The rest of /tmp stays visible, since
# the checkout and its build folder may live there.
# The command also runs in a private PID namespace, under a shell that is its first process: when
# the command ends, that shell exits and the kernel kills every process the command left behind
# (the per-user runtime, which outlives the desktop by design, an sshd, a browser), and with them
# goes the last user of the private mounts. The shell reaps orphans while it waits.
# Needs the right to make mount and PID namespaces (root, as in CI).
set -eu
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;  # listing the tests (at build time) touches nothing
esac
uid=$(id -u)
if [ -z "${KV_DESKTOP_ISOLATED:-}" ]; then
  scratch=$(mktemp -d /tmp/kv-isolated.XXXXXX)
  status=0
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    env KV_DESKTOP_ISOLATED="$scratch" "$0" "$@" || status=$?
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
# Not exec: this shell stays the namespace's first process (the kernel ignores default-action
# signals sent to it, which the command must not be subject to), so the command ends first.
status=0
"$@" || status=$?
exit $status
