#!/usr/bin/env bash
# Makes the release package: a Release build (in build-release), then
#   <out>/Kestrelvane_<version>_x64-setup.exe   the self-contained installer (desktop/install/installer.sh
#                                               followed by a gzip'd tar of the installed program folder)
#   <out>/Kestrelvane_<version>_x64-setup.exe.minisig and <out>/stable.json (the feed entry)
#                                               when a minisign secret key is given.
# The version is the build's KV_DESKTOP_VERSION; the feed's host its KV_UPDATE_HOST. With a secret
# key the program is built with its public key (KV_UPDATE_PUBLIC_KEY, made by minisign -R), so that
# the release's users can verify its updates; a tree given with --build-dir must have that key.
#
# Usage: scripts/package.sh [--secret-key FILE] [--out DIR] [--build-dir DIR]
#   --build-dir packages a tree configured already (as it stands, brought up to date) instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key='' out=$root/build-release/package tree=''
while (($#)); do
  case $1 in
    --secret-key) key=${2:?--secret-key needs a file}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --build-dir) tree=${2:?--build-dir needs a folder}; shift 2 ;;
    *) echo "package: unknown argument: $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The release's public key, made from its secret key: the program checks every package of its
# updates against the key it was built with, so the two must belong together.
public=''
if [[ -n $key ]]; then
  [[ -f $key && -r $key ]] || { echo "package: cannot read the secret key $key" >&2; exit 2; }
  minisign -R -s "$key" -p "$work/release.pub" >/dev/null ||
    { echo "package: minisign could not read the secret key $key" >&2; exit 1; }
  public=$(base64 -w0 "$work/release.pub")
fi

targets=(kv_programs)
setting() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
if [[ -z $tree ]]; then
  tree=$root/build-release
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" "$tree" -DCMAKE_BUILD_TYPE=Release -DKV_TEST_HOOKS=OFF \
    ${public:+"-DKV_UPDATE_PUBLIC_KEY=$public"} -- "${targets[@]}"
else
  [[ -f $tree/CMakeCache.txt ]] || { echo "package: $tree is no configured build tree" >&2; exit 2; }
  if [[ -n $public && $(setting KV_UPDATE_PUBLIC_KEY) != "$public" ]]; then
    echo "package: $tree was configured with another update key than the public key of $key: its" \
      "program would refuse every package signed with it. Configure it with" \
      "-DKV_UPDATE_PUBLIC_KEY=$public (or leave out --build-dir)." >&2
    exit 2
  fi
  ninja -C "$tree" ${KV_JOBS:+-j "$KV_JOBS"} "${targets[@]}" >/dev/null
fi
version=$(setting KV_DESKTOP_VERSION)
host=$(setting KV_UPDATE_HOST)
[[ -n $version && -n $host ]] || { echo "package: $tree names no version or update host" >&2; exit 1; }
name=Kestrelvane_${version}_x64-setup.exe

# The program folder exactly as cmake --install lays it out, stripped.
DESTDIR=$work/root cmake --install "$tree" --prefix /kv --strip >/dev/null
mkdir -p "$work/payload/setup"
mv "$work/root/kv/lib/kestrelvane" "$work/payload/kestrelvane"
cp "$root/desktop/install/install_entry.sh" "$root/desktop/shell/com.harrowmerle.kestrelvane.desktop" "$work/payload/setup/"
tar -C "$work/payload" --owner=0 --group=0 --numeric-owner --sort=name -czf "$work/payload.tgz" kestrelvane setup

mkdir -p "$out"
{
  sed "s/@KV_PACKAGE_VERSION@/$version/" "$root/desktop/install/installer.sh"
  echo "__KESTRELVANE_ARCHIVE__"
  cat "$work/payload.tgz"
} >"$work/$name"
chmod 0755 "$work/$name"
mv -f "$work/$name" "$out/$name"
echo "package: $out/$name ($(stat -c %s "$out/$name") bytes)"

if [[ -n $key ]]; then
  rm -f "$out/$name.minisig"
  minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
    -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version")" >/dev/null
  signature=$(base64 -w0 "$out/$name.minisig")
  printf '{"version":"%s","downloads":{"linux-x86_64":{"url":"https://%s/downloads/v/%s/%s","signature":"%s"}}}\n' \
    "$version" "$host" "$version" "$name" "$signature" >"$out/stable.json.tmp"
  mv -f "$out/stable.json.tmp" "$out/stable.json"
  echo "package: $out/$name.minisig, feed entry $out/stable.json"
fi
