#!/usr/bin/env bash
# install_script_test.sh <make-package> <desktop entry> <icon folder> <secret key> <public key>:
# the release package's install.sh against temporary homes. The package holds a stand-in
# launcher: what is tested is the install, not the program (the end-to-end update test runs it).
set -euo pipefail
make_package="$1"; entry="$2"; icons="$3"; secret="$4"; public="$5"
id="$(basename "$entry" .desktop)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }

# A package of version $1 in $work/pkg-$1.
package() {
  local version="$1" payload="$work/payload-$1"
  mkdir -p "$payload/share/applications"
  printf '#!/bin/sh\necho kivo %s\n' "$version" > "$payload/kivo-desktop"
  chmod 755 "$payload/kivo-desktop"
  cp "$entry" "$payload/share/applications/"
  for size in 32 128 256; do
    mkdir -p "$payload/share/icons/hicolor/${size}x${size}/apps"
    cp "$icons/kivo-$size.png" "$payload/share/icons/hicolor/${size}x${size}/apps/$id.png"
  done
  "$make_package" --version "$version" --payload "$payload" --secret-key "$secret" --public-key "$public" \
    --out "$work/pkg-$version" --identifier "$id"
}
package 1.2.1
package 1.2.2

# Everything under a folder, with kinds, modes, sizes and link targets.
snapshot() { find "$1" -printf '%p %M %s %l\n' 2>/dev/null | LC_ALL=C sort; }

# Runs install.sh with a home; expects failure with one line naming `$3`, and no change.
refuses() {
  local what="$1" home="$2" text="$3" script="$4"; shift 4
  local before after err
  before="$(snapshot "$home")"
  if err="$(HOME="$home" XDG_DATA_HOME="${XDG:-$home/.local/share}" "$script" "$@" 2>&1 >/dev/null)"; then
    fault "$what: install.sh succeeded"
  fi
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fault "$what: more than one line: $err"
  case "$err" in *"$text"*) ;; *) fault "$what: \"$err\" does not say \"$text\"" ;; esac
  after="$(snapshot "$home")"
  [ "$before" = "$after" ] || fault "$what: install.sh changed something: $(diff <(echo "$before") <(echo "$after"))"
}

run() { HOME="$1" XDG_DATA_HOME="$1/.local/share" "${@:2}"; }

# A fresh install makes the updater's layout, readable by every account, and registers the menu entry.
home="$work/home"
mkdir -p "$home"
empty="$(snapshot "$home")"
run "$home" "$work/pkg-1.2.1/install.sh" 2>/dev/null || fault "the first install failed"
root="$home/.local/share/kivo-desktop"
[ "$(cat "$root/.kivo-installation")" = "kivo installation layout 1" ] || fault "no installation marker"
[ "$(readlink "$root/current")" = "versions/1.2.1" ] || fault "current is not versions/1.2.1"
[ "$(readlink "$root/kivo-desktop")" = "current/kivo-desktop" ] || fault "no launcher link"
[ "$("$root/kivo-desktop")" = "kivo 1.2.1" ] || fault "the launcher link does not start the program"
registered="$home/.local/share/applications/$id.desktop"
grep -qx "Exec=\"$root/kivo-desktop\"" "$registered" || fault "the menu entry does not start the layout's launcher"
desktop-file-validate "$registered" || fault "desktop-file-validate refuses the registered entry"
for size in 32 128 256; do
  cmp -s "$icons/kivo-$size.png" "$home/.local/share/icons/hicolor/${size}x${size}/apps/$id.png" \
    || fault "no ${size}x${size} icon registered"
done
while read -r path mode _; do
  case "$mode" in
    d*) [ "$mode" = drwxr-xr-x ] || fault "$path is $mode" ;;
    l*) ;;
    -*x*) [ "$mode" = -rwxr-xr-x ] || fault "$path is $mode" ;;
    *) [ "$mode" = -rw-r--r-- ] || fault "$path is $mode" ;;
  esac
done < <(snapshot "$home/.local/share")

# Faults: one line each, and nothing changes.
refuses "the same version again" "$home" "version 1.2.1 is already installed" "$work/pkg-1.2.1/install.sh"
cp -r "$work/pkg-1.2.2" "$work/tampered"
printf 'x' | dd of="$work/tampered/Kivo-1.2.2-linux-x86_64.zip" bs=1 seek=100 conv=notrunc status=none
refuses "a zip that fails its signature" "$home" "fails its signature" "$work/tampered/install.sh"
cp "$work/pkg-1.2.1/Kivo-1.2.1-linux-x86_64.zip.minisig" "$work/tampered/Kivo-1.2.2-linux-x86_64.zip.minisig"
cp "$work/pkg-1.2.1/Kivo-1.2.1-linux-x86_64.zip" "$work/tampered/Kivo-1.2.2-linux-x86_64.zip"
refuses "an older package under a newer name" "$home" "not for this version" "$work/tampered/install.sh"
foreign="$work/foreign"
mkdir -p "$foreign/.local/share/kivo-desktop"
echo "another program" > "$foreign/.local/share/kivo-desktop/settings"
refuses "a layout of another program" "$foreign" "is not a Kivo installation" "$work/pkg-1.2.1/install.sh"
# Tests run as root, whom no mode bit stops: the folders cannot be written by their nature.
mkdir -p "$work/filehome"
: > "$work/filehome/share"
XDG="$work/filehome/share/data" refuses "a data folder under a file" "$work/filehome" "is not a folder" \
  "$work/pkg-1.2.1/install.sh"
XDG="/proc/kivo-install-test" refuses "a data folder that cannot be made" "$work/filehome" "cannot write to /proc" \
  "$work/pkg-1.2.1/install.sh"
err="$(env -u HOME -u XDG_DATA_HOME "$work/pkg-1.2.1/install.sh" 2>&1)" && fault "install.sh ran without a home"
[ "$err" = "install.sh: neither XDG_DATA_HOME nor HOME names a folder; nothing was changed" ] || fault "without a home: $err"
refuses "an unknown argument" "$home" "unknown argument" "$work/pkg-1.2.1/install.sh" --force

# Installing over our older install adds the version beside it and moves current.
run "$home" "$work/pkg-1.2.2/install.sh" 2>/dev/null || fault "the install over 1.2.1 failed"
[ "$(readlink "$root/current")" = "versions/1.2.2" ] || fault "current does not point at 1.2.2"
[ "$("$root/kivo-desktop")" = "kivo 1.2.2" ] || fault "the launcher does not start 1.2.2"
[ -x "$root/versions/1.2.1/kivo-desktop" ] || fault "versions/1.2.1 is gone"
[ -z "$(find "$root" -name '.*' ! -name .kivo-installation ! -name .kivo-registered)" ] || fault "staging left behind"

# --uninstall takes back exactly what the installs made, and refuses what is not ours.
run "$home" "$work/pkg-1.2.2/install.sh" --uninstall 2>/dev/null || fault "--uninstall failed"
[ "$(snapshot "$home")" = "$empty" ] || fault "--uninstall left: $(snapshot "$home")"
refuses "--uninstall without an installation" "$home" "no Kivo installation" "$work/pkg-1.2.2/install.sh" --uninstall
refuses "--uninstall of another program" "$foreign" "is not a Kivo installation" "$work/pkg-1.2.2/install.sh" \
  --uninstall
mkdir -p "$home/.local/share/applications"
echo keep > "$home/.local/share/applications/other.desktop"
run "$home" "$work/pkg-1.2.2/install.sh" 2>/dev/null || fault "the install beside another entry failed"
run "$home" "$work/pkg-1.2.2/install.sh" --uninstall 2>/dev/null || fault "the second --uninstall failed"
[ "$(cat "$home/.local/share/applications/other.desktop")" = keep ] || fault "--uninstall removed another entry"
[ "$(find "$home" | LC_ALL=C sort | tr '\n' ' ')" = "$home $home/.local $home/.local/share $home/.local/share/applications $home/.local/share/applications/other.desktop " ] \
  || fault "--uninstall left more than what was there before: $(find "$home")"

# The package itself: the signature carries the trusted comment and verifies with the release key.
minisign -V -H -p "$public" -m "$work/pkg-1.2.2/Kivo-1.2.2-linux-x86_64.zip" | grep -qx \
  "Trusted comment: kivo-update 1.2.2 linux-x86_64" || fault "the signature does not carry its trusted comment"
exit "$failed"
