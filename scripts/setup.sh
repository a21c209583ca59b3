#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need, and with --test-peers
# also those the tests need (the servers and tools they start on loopback). Idempotent: quiet and
# quick when everything is already there. Then the npm modules, as each package-lock.json pins them.
#
#   scripts/setup.sh                 what scripts/run.sh and scripts/package.sh need
#   scripts/setup.sh --test-peers    that and the test peers (scripts/test.sh)
#
# The test peers include network servers (OpenSSH, nginx, dropbear). Their packaging would enable
# and start them at every boot; the tests start their own copies on loopback instead. So while
# they are installed a policy-rc.d refuses every service start, and afterwards the units of the
# server packages this script installed are disabled (and stopped where systemd runs), unless
# they were on the machine before.
# shellcheck disable=SC2016  # root_sh scripts take their arguments as $1…
set -euo pipefail

peers=0
case ${1:-} in
  '') ;;
  --test-peers) peers=1 ;;
  *) echo "setup: unknown argument: $1 (usage: setup.sh [--test-peers])" >&2; exit 2 ;;
esac

build_packages=(
  # compilers and build tools
  g++ cmake ninja-build pkg-config ccache
  # libraries of the runtime and the MCP server; the build's own unit tests and benchmarks
  libboost-dev nlohmann-json3-dev libssh-dev libre2-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # desktop: the keychain mode (libsecret) and server-link host names (libidn2)
  libsecret-1-dev libidn2-dev
  # archives: zip entries and gzip members (zlib), tar reading and zip writing (libarchive)
  zlib1g-dev libarchive-dev
  # credential vault: Argon2id
  libargon2-dev
  # desktop window: GTK 3, WebKitGTK 4.1, the tray, the embedded assets (brotli)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  # the hicolor icons, rendered from the logo at build time; the desktop entry's registration
  librsvg2-bin desktop-file-utils
  # the web UI's bundler (npm modules from package-lock.json files); release signatures
  nodejs minisign
)

test_packages=(
  # SSH and HTTP peers (started by the tests on loopback, never as services), shell and tools
  curl openssh-server openssh-client nginx-light dropbear-bin python3-asyncssh
  shellcheck python3 procps iproute2 openssl
  # a user with sudo, as the set-up script's own test and a developer's test run meet it
  sudo
  # full-screen programs run inside the SSH session by the MCP redaction tests
  tmux less vim
  # a delayed link between test hosts (this kernel has no netem): a hub and a wire that delays
  vde-switch vde-wirefilter
  # the keychain's test peer: a session bus with gnome-keyring's Secret Service, secret-tool
  dbus gnome-keyring libsecret-tools python3-dbus
  # the vault's test peers: the argon2 tool (the same library) and Python's AESGCM
  argon2 python3-cryptography
  # the window's test peers: a virtual display and a window manager, X tools, gio
  brotli xvfb xauth openbox x11-utils x11-xserver-utils xdotool wmctrl libglib2.0-bin python3-gi
  # the desktops users have besides: a compositing manager on X, a headless Wayland compositor
  # with its screenshots and keyboard
  xcompmgr sway grim wtype
  # screenshots compared pixel by pixel
  python3-numpy
  # web UI and MCP tests: Debian's Chromium
  chromium
)

# The server packages among the test peers and the units their packaging enables.
declare -A server_units=(
  [openssh-server]="ssh.service ssh.socket rescue-ssh.target"
  [nginx-light]="nginx.service"
  [dropbear-bin]="dropbear.service"
)

installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ $status == "install ok installed" ]]
}

packages=("${build_packages[@]}")
((peers)) && packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
else
  SUDO=()
fi
# Runs a script as root with its arguments as $1…: single quotes keep them for that shell.
root_sh() { "${SUDO[@]}" sh -c "$1" sh "${@:2}"; }

# The package lists, read at most once a run; packages, quietly and without recommends.
updated=0
apt_update() {
  ((updated)) && return 0
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
  updated=1
}
apt_install() { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null </dev/null; }

# Under this lock no other run of this script writes or removes the policy file, nor disables
# units, while an install of test peers runs. It is taken with the privilege that installs (root,
# through sudo for a user), in a folder of root's that no one else may write: so runs as root and
# as users with sudo, in any order, take the same lock, and no protected_regular rule of a
# world-writable sticky folder (/run/lock) can refuse one of them.
state_dir=/var/lib/kestrelvane-setup
lock=$state_dir/lock
# The units of server packages this script installed and has not yet disabled: a run that was
# killed between the install and the disable is finished by the next one.
pending=$state_dir/pending-units
policy=/usr/sbin/policy-rc.d
marker='# kestrelvane-setup: refuses service starts while test peers are installed'

# disable_units UNIT...: disabled for boot (and stopped where systemd runs the machine).
disable_units() {
  local unit
  for unit in "$@"; do
    if command -v systemctl >/dev/null 2>&1; then
      root_sh 'systemctl disable --quiet "$1" 2>/dev/null || true' "$unit"
      [[ -d /run/systemd/system ]] && root_sh 'systemctl stop "$1" 2>/dev/null || true' "$unit"
    fi
    # Without systemctl (or where it could not reach a file): the links the packaging made.
    root_sh 'rm -f /etc/systemd/system/*.wants/"$1"' "$unit"
    if [[ $unit == *.service ]] && command -v update-rc.d >/dev/null 2>&1 && [[ -e /etc/init.d/${unit%.service} ]]; then
      root_sh 'update-rc.d "$1" disable >/dev/null 2>&1 || true' "${unit%.service}"
    fi
  done
}

install_peers() {
  local new_units=() units=() p status own_policy
  for p in "${missing[@]}"; do
    [[ -n ${server_units[$p]:-} ]] && read -ra units <<<"${server_units[$p]}" && new_units+=("${units[@]}")
  done
  root_sh 'mkdir -p "${1%/*}" && touch "$1"' "$pending"
  ((${#new_units[@]})) && printf '%s\n' "${new_units[@]}" | root_sh 'cat >>"$1"' "$pending"
  # A policy file of ours is one a killed run left; one of the machine's own stays as it is.
  if [[ -e $policy ]] && ! our_policy; then
    own_policy=0
  else
    own_policy=1
    printf '#!/bin/sh\n%s\nexit 101\n' "$marker" | root_sh 'cat >"$1.kv-new" && chmod 0755 "$1.kv-new" && mv -f "$1.kv-new" "$1"' "$policy"
  fi
  status=0
  apt_install "${missing[@]}" || status=$?
  ((own_policy)) && root_sh 'rm -f "$1"' "$policy"
  finish_killed_run
  return $status
}

our_policy() { [[ -e $policy ]] && grep -qxF "$marker" "$policy"; }

# take_lock / drop_lock: a root process (flock) holds the lock until its input closes, which is
# also when this script ends, however it ends.
take_lock() {
  local word=''
  root_sh 'mkdir -p "$1" && chmod 0755 "$1"' "$state_dir"
  coproc setup_lock { "${SUDO[@]}" flock "$lock" sh -c 'echo held && exec cat >/dev/null'; }
  # shellcheck disable=SC2154  # set by coproc
  lock_pid=$setup_lock_PID lock_in=${setup_lock[1]}
  read -r word <&"${setup_lock[0]}" || true
  if [[ $word != held ]]; then
    echo "setup: could not take the lock $lock" >&2
    exit 1
  fi
}
drop_lock() {
  exec {lock_in}>&-
  wait "$lock_pid" || true
}

# What a killed run left: its policy file and the units it had not yet disabled.
finish_killed_run() {
  local units=()
  if our_policy; then root_sh 'rm -f "$1"' "$policy"; fi
  [[ -s $pending ]] || return 0
  mapfile -t units < <(sort -u "$pending")
  disable_units "${units[@]}"
  root_sh ': >"$1"' "$pending"
}

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_update
  if ((peers)); then
    take_lock
    install_peers
    drop_lock
  else
    apt_install "${missing[@]}"
  fi
elif ((peers)) && { [[ -s $pending ]] || our_policy; }; then
  take_lock
  finish_killed_run
  drop_lock
fi

# Debian's nodejs comes without npm, which is a package of its own; a Node build that bundles npm
# (NodeSource's, for one) may conflict with that package. So it is installed only when the command
# is missing after the package step.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm (the npm command is missing)"
  apt_update
  apt_install npm
fi

# Every command the build calls (and npm, which this script calls next), named when one is missing.
absent=()
for tool in cmake ninja gcc g++ pkg-config rsvg-convert node npm; do
  command -v "$tool" >/dev/null 2>&1 || absent+=("$tool")
done
if ((${#absent[@]})); then
  echo "setup: the build needs the command(s) ${absent[*]}, still missing after the package step;" \
    "install what provides them and run this script again" >&2
  exit 1
fi

# npm modules, exactly as each package-lock.json pins them (those under tests/ with the test peers
# only). A folder is installed again only when its lock file changed since the last install.
root=$(cd "$(dirname "$0")/.." && pwd)
while IFS= read -r lock_file; do
  dir=$(dirname "$lock_file")
  [[ $peers == 1 || ${dir#"$root"/} != tests/* ]] || continue
  stamp="$dir/node_modules/.kv-lock-sha256"
  want=$(sha256sum "$lock_file" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    printf '%s\n' "$want" >"$stamp"
  fi
done < <(find "$root" -name package-lock.json -not -path '*/node_modules/*' -not -path "$root/build*" | sort)
