#!/bin/sh
# Puts the installed program where the desktop finds it: the desktop entry (Exec naming the program
# by its absolute path), the hicolor icons and the bin link. `cmake --install` and the release
# package's installer both run it.
#   install_entry.sh <entry template> <app folder now> <app folder at run time> <share folder> <bin folder>
# The template's Exec line names the program alone. The first folder holds the icons to copy (under a DESTDIR it differs from the second, which the
# entry and the link name). Each file is replaced whole: written beside its place, then renamed.
set -eu
[ $# -eq 5 ] || { echo "usage: install_entry.sh TEMPLATE APP_DIR RUN_DIR SHARE_DIR BIN_DIR" >&2; exit 2; }
template=$1 app=$2 run=$3 share=$4 bin=$5
case $run in /*) ;; *) echo "install_entry.sh: the run-time folder must be absolute: $run" >&2; exit 2 ;; esac

program=$run/kestrelvane-desktop
# The Exec value: quoted when the path holds a character the entry's rules reserve; then, as a
# string of the key file, every backslash doubled and every % written twice.
case $program in
  *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
    exec_path=\"$(printf '%s' "$program" | sed 's/[\\"`$]/\\&/g')\" ;;
  *) exec_path=$program ;;
esac
exec_path=$(printf '%s' "$exec_path" | sed 's/\\/\\\\/g; s/%/%%/g')

# place <source> <target>: copies through a temporary beside the target.
place() {
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.kv-new"
  chmod 0644 "$2.kv-new"
  mv -f "$2.kv-new" "$2"
}

mkdir -p "$share/applications"
entry=$share/applications/com.harrowmerle.kestrelvane.desktop
awk -v exec_path="$exec_path" '
  /^Exec=/ { sub(/^Exec=kestrelvane-desktop/, ""); print "Exec=" exec_path $0; next }
  { print }' "$template" > "$entry.kv-new"
chmod 0644 "$entry.kv-new"
mv -f "$entry.kv-new" "$entry"

for size in 32 48 128 256; do
  place "$app/icons/${size}x${size}/kestrelvane.png" "$share/icons/hicolor/${size}x${size}/apps/kestrelvane.png"
done

mkdir -p "$bin"
ln -sfn "$program" "$bin/kestrelvane-desktop.kv-new"
mv -Tf "$bin/kestrelvane-desktop.kv-new" "$bin/kestrelvane-desktop"
