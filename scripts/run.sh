#!/usr/bin/env bash
# Sets up, builds and runs the program. On a desktop session (DISPLAY or WAYLAND_DISPLAY set) that is
# its window, which starts the runtime itself; the arguments go to the window. Without one it is
# the runtime alone on its default socket and data folder (the arguments go to `serve`), and one
# line names the socket and the data folder the runtime took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Never the test hooks, even when the shared tree was last configured by the test command; only
# the programs and what they embed (kv_programs), no test, benchmark or fuzz target.
"$root/scripts/build.sh" "$root/build" -DKV_TEST_HOOKS=OFF -- kv_programs
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$root/build/app/kestrelvane-desktop" "$@"
fi

"$root/build/bin/kestrelvane-runtime" serve "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP

# What the runtime holds open tells where it is: its listening socket and its data folder's lock.
where() {
  local fd target inodes=() data=
  for fd in /proc/"$pid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in
      socket:\[*\]) target=${target#socket:[}; inodes+=("${target%]}") ;;
      */runtime.lock) data=${target%/runtime.lock} ;;
    esac
  done
  ((${#inodes[@]})) && [[ -n $data ]] || return 1
  local socket
  socket=$(awk -v want=" ${inodes[*]} " 'NR > 1 && $8 != "" && index(want, " " $7 " ") { print $8; exit }' /proc/net/unix)
  [[ -n $socket ]] || return 1
  echo "Kestrelvane runtime: socket $socket, data folder $data"
}
for _ in $(seq 150); do
  kill -0 "$pid" 2>/dev/null || break
  where && break
  sleep 0.1
done

# A signal to this script goes on to the runtime; wait returns early when one is taken, and the
# runtime's own status comes with the next wait.
status=0
wait "$pid" || status=$?
while ((status > 128)); do
  again=0
  wait "$pid" || again=$?
  ((again == 127)) && break
  status=$again
done
exit "$status"
