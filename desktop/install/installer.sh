#!/bin/sh
# Kestrelvane's installer for one user: this script, followed by a gzip'd tar of the program folder
# (kestrelvane/) and the files that register it (setup/). scripts/package.sh writes it.
#
#   Kestrelvane_<version>_x64-setup.exe [--passive] [--update] [/HMRESTART] [/D=<folder> [program arguments…]]
#
# It installs into <folder> (default ~/.local/lib/kestrelvane), links ~/.local/bin/kestrelvane-desktop
# to it and registers the desktop entry and the kestrelvane: links for the user. It asks nothing
# (--passive is accepted for the updater, which passes it). The new folder is complete before it
# takes the old one's place in one rename, so an install that fails or is killed leaves the old
# program as it was. The user's data folder is never touched. With /HMRESTART the installed program
# starts afterwards with the arguments after /D=, one argument each; with --update (the updater
# that started it) it first waits for that program to end. A failed install with /HMRESTART starts
# the installed program all the same and leaves its reason for it in the program's cache folder
# (~/.cache/com.harrowmerle.kestrelvane/install-failed). Hidden install folders that killed
# installs left beside the program folder go at the next install, and the updater's copies of the
# package they left in that cache folder at the next update's install.
# shellcheck disable=SC2317  # the failure path runs from the EXIT trap
set -eu
version=@KV_PACKAGE_VERSION@
say() { printf 'Kestrelvane %s: %s\n' "$version" "$*"; }
refuse() {
  printf 'Kestrelvane %s: %s\n' "$version" "$*" >&2
  printf 'usage: %s [--passive] [--update] [/HMRESTART] [/D=<folder> [program arguments...]]\n' "${0##*/}" >&2
  exit 2
}
fail() {
  printf 'Kestrelvane %s: %s\n' "$version" "$*" >&2
  exit 1
}

update=0 restart=0 target=
while [ $# -gt 0 ]; do
  case $1 in
    --passive) ;;
    --update) update=1 ;;
    /HMRESTART) restart=1 ;;
    /D=*) target=${1#/D=}; shift; break ;;  # the last installer argument: the rest is the program's
    *) refuse "unknown argument: $1" ;;
  esac
  shift
done
[ $# -eq 0 ] || [ $restart -eq 1 ] || refuse "program arguments need /HMRESTART: $1"
[ -n "${HOME:-}" ] || fail "HOME is not set"
data=${XDG_DATA_HOME:-$HOME/.local/share}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
[ -n "$target" ] || target=$HOME/.local/lib/kestrelvane
case $target in /*) ;; *) refuse "the folder must be an absolute path: $target" ;; esac
while [ "${target%/}" != "$target" ] && [ "$target" != / ]; do target=${target%/}; done
program=$target/kestrelvane-desktop

# Only a folder of a Kestrelvane program, or one that holds nothing but empty folders (what
# removing an installed program's files leaves), is ever replaced.
if [ -e "$target" ] || [ -L "$target" ]; then
  if [ ! -d "$target" ] || [ -L "$target" ]; then fail "$target is not a folder"; fi
  if [ -n "$(find "$target" -mindepth 1 ! -type d -print 2>&1 | head -n 1)" ] &&
    ! { [ -f "$program" ] && [ -f "$target/binaries/kestrelvane-runtime" ]; }; then
    fail "$target holds no Kestrelvane program; nothing was changed"
  fi
fi

parent=$(dirname "$target")

# What a failed install is told as, in the reason file the program reads at its next start:
# "disk-full" or "failed". With /HMRESTART a failed install starts the installed program with the
# same arguments: the old one, or the new one when only its registration failed after the swap
# (then no reason is left: the program was replaced).
reason=failed stage='' signalled=0 swapped=0
cache=${XDG_CACHE_HOME:-}
case $cache in /*) ;; *) cache=$HOME/.cache ;; esac
cache=$cache/com.harrowmerle.kestrelvane
# The reason beside the updater's copies, in the program's own cache folder (a real folder of ours).
leave_reason() {
  [ -d "$cache" ] && [ ! -L "$cache" ] && [ -O "$cache" ] || return 0
  printf '%s\n' "$reason" >"$cache/install-failed.kv-new" 2>/dev/null &&
    mv -f "$cache/install-failed.kv-new" "$cache/install-failed" 2>/dev/null ||
    rm -f "$cache/install-failed.kv-new" 2>/dev/null || true
}
# The updater's copy of this package is in a folder of its own there (update-XXXXXX), held by this
# install while it runs (a lock on the folder), so that the next update's install removes only the
# copies that killed installs left.
own_copy=''
if [ $update -eq 1 ]; then
  case $(dirname "$0") in "$cache"/update-??????) own_copy=$(dirname "$0") ;; esac
fi
if [ -n "$own_copy" ] && command -v flock >/dev/null 2>&1; then
  exec 8<"$own_copy"
  flock -n 8 || fail "another installer holds $own_copy"
fi
# With --update the program that started this install ends first (within 15 s). Which one that
# is, is told at the start (once it is reaped, this installer's parent is another process), from
# its name: it may have ended already, and a process that has ended has no exe link to read.
starter=''
if [ $update -eq 1 ]; then
  case $(sed 's/^[0-9]* (//; s/) .*//' "/proc/$PPID/stat" 2>/dev/null) in kestrelvane-des*) starter=$PPID ;; esac
fi
# The starter runs until its process is gone, or is a zombie with no thread left but its first:
# that thread can end before the others, which still hold the program's files (its session bus
# name among them, which a new program started then would find taken, and hand itself over to
# the program that is ending).
starter_running() {
  [ -r "/proc/$starter/stat" ] || return 1
  [ "$(sed 's/.*) //; s/ .*//' "/proc/$starter/stat" 2>/dev/null)" = Z ] || return 0
  set -- "/proc/$starter/task/"*
  [ $# -gt 1 ]
}
wait_for_starter() {
  [ -n "$starter" ] || return 0
  waited=0
  while starter_running && [ $waited -lt 150 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}
# The updater's own copy of this package goes once the install ended, well or not (what cannot be
# removed now goes at the next update's install).
drop_own_copy() {
  [ $update -eq 1 ] || return 0
  rm -f "$0" 2>/dev/null || true
  rmdir "$(dirname "$0")" 2>/dev/null || true
  exec 8<&-
}
# The exit of a failed install. Whatever of its clean-up fails (a folder turned read-only, a full
# disk for the messages), the installed program still starts again and the reason is still left:
# no step here ends the shell.
finish() {
  status=$1
  shift
  trap - EXIT
  set +e
  if [ -n "$stage" ] && ! rm -rf "$stage" 2>/dev/null; then
    say "cannot remove $stage now; the next install removes it" >&2
  fi
  [ "$status" -ne 0 ] || exit 0
  drop_own_copy
  if [ "$restart" -eq 1 ] && [ "$signalled" -eq 0 ] && [ -f "$program" ] && [ -x "$program" ]; then
    [ "$swapped" -eq 1 ] || leave_reason
    wait_for_starter
    exec 9<&-
    say "starting $program again"
    exec "$program" "$@"
  fi
  exit "$status"
}
trap 'finish $? "$@"' EXIT
trap 'signalled=1; exit 1' HUP INT TERM
# A message that says the disk is full makes the failure one of room.
fail_with() {
  case $2 in
    *'No space left on device'* | *'Disk quota exceeded'*) reason=disk-full; fail "$1: not enough room on the disk" ;;
  esac
  [ -z "$2" ] || printf '%s\n' "$2" >&2
  fail "$1"
}

out=$(env LC_ALL=C mkdir -p "$parent" 2>&1) || fail_with "cannot make $parent" "$out"

# Folders a killed install left beside the program folder: ours by name and owner, and held by no
# running installer (each holds a lock on its own folder while it lives).
if command -v flock >/dev/null 2>&1; then
  for old in "$parent"/.kestrelvane-install.*; do
    case ${old##*/} in .kestrelvane-install.??????) ;; *) continue ;; esac
    if [ ! -d "$old" ] || [ -L "$old" ] || [ ! -O "$old" ]; then continue; fi
    flock -n "$old" rm -rf "$old" 2>/dev/null || true
  done
fi

# Copies of the package that killed update installs left in the program's cache folder: held by
# no running installer.
if [ -n "$own_copy" ] && command -v flock >/dev/null 2>&1 && [ ! -L "$cache" ] && [ -O "$cache" ]; then
  for old in "$cache"/update-??????; do
    if [ "$old" = "$own_copy" ] || [ ! -d "$old" ] || [ -L "$old" ] || [ ! -O "$old" ]; then continue; fi
    flock -n "$old" rm -rf "$old" 2>/dev/null || true
  done
fi

out=$(env LC_ALL=C mktemp -d "$parent/.kestrelvane-install.XXXXXX" 2>&1) || fail_with "cannot make a folder in $parent" "$out"
stage=$out
# Our folder's lock, held until this shell ends; taken before anything is unpacked into it.
exec 9<"$stage"
if command -v flock >/dev/null 2>&1; then flock -n 9 || fail "another installer holds $stage"; fi

say "unpacking into $stage"
line=$(awk '/^__KESTRELVANE_ARCHIVE__$/ { print NR + 1; exit }' "$0")
[ -n "$line" ] || fail "this package holds no archive"
# The archive is read whole first, writing nothing: what fails then is the package's own fault;
# what fails in the unpack is the disk's or the folder's.
out=$(tail -n +"$line" "$0" | env LC_ALL=C tar -tzf - 2>&1 >/dev/null) ||
  fail_with "the package's archive is damaged" "$out"
out=$(tail -n +"$line" "$0" | env LC_ALL=C tar -xzf - --no-same-owner -C "$stage" 2>&1) ||
  fail_with "cannot unpack the package into $stage" "$out"
new=$stage/kestrelvane
for f in kestrelvane-desktop binaries/kestrelvane-runtime binaries/kestrelvane-mcp lib/kestrelvane-window.so; do
  [ -f "$new/$f" ] || fail "the package lacks $f"
done
find "$new" -type f -exec sync {} + 2>/dev/null || sync

# renameat2(RENAME_EXCHANGE) on x86-64: both names stay taken throughout.
exchange() {
  command -v perl >/dev/null 2>&1 &&
    perl -e 'exit(syscall(316, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? 0 : 1)' "$1" "$2"
}
if [ -d "$target" ]; then
  say "replacing $target"
  if ! exchange "$new" "$target"; then
    # A file system without the exchange: two renames, the old folder kept until the new one is in.
    mv "$target" "$stage/old" || fail "cannot move $target aside"
    mv "$new" "$target" || { mv "$stage/old" "$target"; fail "cannot put the new folder in place"; }
  fi
else
  say "installing into $target"
  mv "$new" "$target" || fail "cannot put the new folder in place"
fi
swapped=1
sync "$parent" 2>/dev/null || true

say "registering the desktop entry and kestrelvane: links"
sh "$stage/setup/install_entry.sh" "$stage/setup/com.harrowmerle.kestrelvane.desktop" \
  "$target" "$target" "$data" "$HOME/.local/bin"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data/applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.harrowmerle.kestrelvane.desktop x-scheme-handler/kestrelvane || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$data/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
fi
rm -rf "$stage"
stage=''
trap - EXIT
exec 9<&-
say "installed: $program"

drop_own_copy
if [ $restart -eq 1 ]; then
  wait_for_starter
  say "starting $program"
  exec "$program" "$@"
fi
exit 0
