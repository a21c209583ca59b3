#!/bin/sh
# Runs a command in a private mount namespace, with fresh empty file systems over /tmp and over
# the user's runtime folder, and a HOME of its own: the desktop accepts only the user's own socket,
# so its tests must not meet the user's runtime nor leave a socket or data folder behind.
# Needs the right to make mount namespaces (root, as in CI).
set -eu
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;  # listing the tests (at build time) touches nothing
esac
if [ -z "${KV_DESKTOP_ISOLATED:-}" ]; then
  exec unshare --mount --propagation private env KV_DESKTOP_ISOLATED=1 "$0" "$@"
fi
uid=$(id -u)
mount -t tmpfs -o mode=1777 kv-test-tmp /tmp
if [ -d "/run/user/$uid" ]; then
  mount -t tmpfs -o "mode=0700,uid=$uid" kv-test-run "/run/user/$uid"
fi
HOME=$(mktemp -d /tmp/kv-home.XXXXXX)
export HOME
unset XDG_DATA_HOME XDG_RUNTIME_DIR
exec "$@"
