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
