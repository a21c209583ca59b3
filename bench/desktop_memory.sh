#!/usr/bin/env bash
# The desktop window's memory: under Xvfb and openbox, the summed PSS of kestrelvane-desktop and its
# web-view processes with "main" shown and the page loaded, beside a bare WebKitGTK window (bench
# program desktop_bare_window, with the desktop web view's software rendering and document-viewer
# cache model) showing the same page from the staged ui-assets. Both are measured
# in one run, one after the other, each after the same settling time. Runs in a private mount
# namespace (desktop/tests/isolate.sh), as root; the runtime the desktop starts is ended afterwards.
# While the desktop runs, it also times second starts (handed over to the running instance).
#
#   bench/desktop_memory.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_SETTLE (seconds after the window maps, default 10); BENCH_COMPOSITOR=xcompmgr runs
# a compositing manager beside openbox, so that the desktop's window is see-through (the composited
# rendering), and BENCH_COMPOSITOR=sway runs both windows as Wayland clients of a headless sway; BENCH_WEBKIT_ENV, words NAME=VALUE, goes into the environment of both windows (to
# measure WebKit's rendering choices side by side, e.g. WEBKIT_SKIA_ENABLE_CPU_RENDERING=1).
# Goals: desktop <= 150 MiB and <= 1.25 x the bare window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
require_built "$build/app/kestrelvane-desktop" "$build/app/binaries/kestrelvane-runtime" "$build/bin/desktop_bare_window"
[[ -f $build/ui-assets/index.html ]] || { echo "missing $build/ui-assets (build the project first)" >&2; exit 2; }
for tool in Xvfb openbox dbus-daemon wmctrl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --test-peers)" >&2; exit 2; }
done
if [[ -z ${KV_DESKTOP_ISOLATED:-} ]]; then
  exec "$root/desktop/tests/isolate.sh" "$0" "$build"
fi

settle=${BENCH_SETTLE:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

display=
for _ in $(seq 20); do
  n=$((RANDOM % 1800 + 200))
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.05; done
  if [[ -e /tmp/.X11-unix/X$n ]] && kill -0 "$xvfb" 2>/dev/null; then display=:$n; pids+=("$xvfb"); break; fi
  stop_pid "$xvfb"
done
[[ -n $display ]] || { echo "no free display for Xvfb" >&2; exit 1; }
export DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1
case ${BENCH_COMPOSITOR:-} in
  '') ;;
  xcompmgr)
    command -v xcompmgr >/dev/null || { echo "missing xcompmgr (scripts/setup.sh --test-peers)" >&2; exit 2; }
    xcompmgr >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
    ;;
  sway)
    # Sway on its headless backend (software rendering, no Xwayland): the windows are Wayland
    # clients. Sway refuses root: under root it runs as nobody, whose sockets root still reaches.
    for tool in sway swaymsg; do
      command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --test-peers)" >&2; exit 2; }
    done
    sway_dir=$work/sway
    mkdir "$sway_dir"
    printf 'output HEADLESS-1 resolution 1600x1000\nxwayland disable\n' >"$sway_dir/config"
    as_user=()
    if ((EUID == 0)); then
      chmod 711 "$work"
      chown -R 65534:65534 "$sway_dir"
      as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    env -i PATH="$PATH" HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" WLR_BACKENDS=headless WLR_RENDERER=pixman \
      WLR_LIBINPUT_NO_DEVICES=1 "${as_user[@]}" sway --config "$sway_dir/config" >"$work/sway.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
      wayland=$(find "$sway_dir" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -print -quit)
      ipc=$(find "$sway_dir" -maxdepth 1 -name 'sway-ipc.*' -print -quit)
      [[ -n $wayland && -n $ipc ]] && SWAYSOCK=$ipc swaymsg -t get_version >/dev/null 2>&1 && break
      wayland=
      sleep 0.1
    done
    [[ -n $wayland ]] || { echo "sway did not start: $(tail -c 2000 "$work/sway.log")" >&2; exit 1; }
    # GTK takes to Wayland only with a runtime folder of the user's.
    mkdir -m 700 "$work/run"
    export WAYLAND_DISPLAY=$wayland SWAYSOCK=$ipc GDK_BACKEND=wayland XDG_RUNTIME_DIR=$work/run
    unset DISPLAY
    ;;
  *) echo "BENCH_COMPOSITOR: only xcompmgr and sway are known" >&2; exit 2 ;;
esac
for word in ${BENCH_WEBKIT_ENV:-}; do
  [[ $word == *=* ]] || { echo "BENCH_WEBKIT_ENV: $word is not NAME=VALUE" >&2; exit 2; }
  export "${word?}"
done

# The summed PSS in KiB of a process and its web-view descendants (WebKit's web and network
# processes); the runtime the desktop starts is a program of its own and not counted.
pss_tree() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children = {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        continue
    children.setdefault(int(rest[1]), []).append((int(pid), comm))
total, private, todo = 0, 0, [root]
while todo:
    pid = todo.pop()
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            rows = {l.split()[0]: int(l.split()[1]) for l in f if l.split()[0].endswith(":") and len(l.split()) >= 2}
        kib = rows["Pss:"]
        own = rows.get("Private_Clean:", 0) + rows.get("Private_Dirty:", 0)
        total += kib
        private += own
        print(f"  pid {pid}: {kib // 1024} MiB PSS, {own // 1024} MiB private", file=sys.stderr)
    except (OSError, KeyError):
        pass
    todo += [c for c, comm in children.get(pid, []) if comm.startswith("WebKit")]
# PSS shares each page among every process that maps it (WebKit processes of other programs
# included); the private part is the tree's own, whatever else runs.
print(f"{total} {private}")
PY
}

wait_window() {  # wait_window TITLE
  for _ in $(seq 300); do
    if [[ -n ${SWAYSOCK:-} ]]; then
      swaymsg -r -t get_tree 2>/dev/null | grep -qF "\"name\": \"$1\"" && return 0
    else
      wmctrl -l 2>/dev/null | grep -q " $1\$" && return 0
    fi
    sleep 0.1
  done
  echo "no window $1; the desktop said: $(tail -c 1500 "$work/desktop.err" 2>/dev/null)" >&2
  exit 1
}

"$build/app/kestrelvane-desktop" >/dev/null 2>"$work/desktop.err" &
desktop=$!
pids+=("$desktop")
wait_window Kestrelvane
sleep "$settle"
read -r desktop_kib desktop_private < <(pss_tree "$desktop")
# While it runs: how long a second start takes to hand its command line over and end (median of 9).
second=$(python3 - "$build/app/kestrelvane-desktop" <<'PY'
import statistics, subprocess, sys, time
runs = []
for _ in range(9):
    t = time.monotonic()
    subprocess.run([sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=True)
    runs.append(time.monotonic() - t)
print(f"{statistics.median(runs) * 1000:.0f}")
PY
)
runtime=$(python3 -c 'import socket,struct,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print(struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])' \
  "$(dirname "$(runtime_socket x)")/Kestrelvane-$(id -u)" 2>/dev/null || true)
stop_pid "$desktop"
[[ -n $runtime ]] && stop_pid "$runtime"

"$build/bin/desktop_bare_window" "file://$build/ui-assets/index.html" >/dev/null 2>&1 &
bare=$!
pids+=("$bare")
wait_window "Bare WebKitGTK window"
sleep "$settle"
read -r bare_kib bare_private < <(pss_tree "$bare")
stop_pid "$bare"

echo "display: ${BENCH_COMPOSITOR:-plain X (openbox)}; WebKit environment: ${BENCH_WEBKIT_ENV:-none}"
echo "second start handed over and ended in ${second} ms (median of 9; goal < 2000 ms)"
python3 - "$desktop_kib" "$bare_kib" "$desktop_private" "$bare_private" <<'PY'
import sys
d, b, dp, bp = (int(x) for x in sys.argv[1:])
print(f"desktop with main shown: {d / 1024:.1f} MiB PSS (goal <= 150 MiB), {dp / 1024:.1f} MiB private")
print(f"bare WebKitGTK window:   {b / 1024:.1f} MiB PSS, {bp / 1024:.1f} MiB private")
print(f"ratio {d / b:.2f} (goal <= 1.25)")
PY
