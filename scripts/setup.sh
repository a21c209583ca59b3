#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent: quiet and quick
# when everything is already there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config ccache
  libboost-dev nlohmann-json3-dev libssh-dev libre2-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # test peers
  curl openssh-server openssh-client nginx-light shellcheck python3 procps iproute2 openssl
  # desktop: the keychain mode (libsecret) and server-link host names (libidn2); the keychain's
  # test peer (a session bus with gnome-keyring's Secret Service, secret-tool)
  libsecret-1-dev libidn2-dev dbus gnome-keyring libsecret-tools python3-dbus
  # archives: zip entries and gzip members (zlib), tar reading and zip writing (libarchive)
  zlib1g-dev libarchive-dev
  # credential vault: Argon2id
  libargon2-dev
  # its test peers: the argon2 tool (the same library) and Python's AESGCM
  argon2 python3-cryptography
  # desktop window: GTK 3, WebKitGTK 4.1, the tray, the embedded assets (brotli); its test peers
  # (a virtual display and a window manager)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev brotli xvfb xauth openbox x11-utils xdotool wmctrl desktop-file-utils libglib2.0-bin python3-gi
  # the hicolor icon sizes, scaled at build time
  libgdk-pixbuf2.0-bin
  # web UI and MCP tests: Node (npm modules from package-lock.json files) and Debian's Chromium;
  # signed update feeds
  nodejs chromium minisign
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm modules, exactly as each package-lock.json pins them. A folder is installed again only when
# its lock file changed since the last install.
root=$(cd "$(dirname "$0")/.." && pwd)
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.kv-lock-sha256"
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    printf '%s\n' "$want" >"$stamp"
  fi
done < <(find "$root" -name package-lock.json -not -path '*/node_modules/*' -not -path "$root/build*" | sort)
