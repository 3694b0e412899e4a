#!/usr/bin/env bash
# install_full_disk_test.sh <make-package> <desktop entry> <icon folder> <secret key> <public key> <program>:
# install.sh with its data folder on a small tmpfs, at levels of free space too small for the
# install: one line that says the disk is full, and nothing changed. Needs a mount namespace
# (root, or a user namespace); exits 77 (skipped) with the reason where there is none.
set -euo pipefail
if [ -z "${KIVO_FULL_DISK_NAMESPACE:-}" ]; then
  probe="$(mktemp -d)"
  for how in "unshare -m --propagation private" "unshare -rm --propagation private"; do
    if $how sh -c 'mount -t tmpfs -o size=64k tmpfs "$1"' _ "$probe" 2>/dev/null; then
      rmdir "$probe"
      KIVO_FULL_DISK_NAMESPACE=1 exec $how "$0" "$@"
    fi
  done
  rmdir "$probe"
  echo "SKIP: no mount namespace for a small tmpfs here (unshare -m and unshare -rm both failed)"
  exit 77
fi
make_package="$1"; entry="$2"; icons="$3"; secret="$4"; public="$5"; program="$6"
here="$(cd "$(dirname "$0")" && pwd)"
id="$(basename "$entry" .desktop)"
work="$(mktemp -d)"
home="$work/home" data="$work/home/.local/share"
trap 'umount "$data" 2>/dev/null || true; rm -rf "$work"' EXIT
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }
source "$here/package_fixture.sh"
# An engine of 2 MiB makes the zip and the unpacked version the large writes.
package 1.2.2 "" 2097152 >/dev/null
package 1.2.3 "" 2097152 >/dev/null
install_on_disk() { HOME="$home" XDG_DATA_HOME="$data" "$work/pkg-$1/install.sh"; }
# A new small disk at the data folder, empty or with 1.2.2 installed ($1).
fresh_disk() {
  umount "$data" 2>/dev/null || true
  rm -rf "$home"
  mkdir -p "$data"
  mount -t tmpfs -o size=16m tmpfs "$data"
  [ "$1" = empty ] || install_on_disk 1.2.2 2>/dev/null || fault "the install of 1.2.2 failed"
}
free_bytes() { echo $(($(stat -f -c '%a * %S' "$data"))); }

# Installs 1.2.3 with `$2` bytes free on a disk that starts as `$1`: either the whole install,
# or one line that says the disk is full and nothing changed. Sets `outcome`.
on_full_disk() {
  local start="$1" level="$2" before status=0 err
  fresh_disk "$start"
  fallocate -l $(($(free_bytes) - level)) "$data/filler"
  before="$(snapshot "$home")"
  err="$(install_on_disk 1.2.3 2>&1)" || status=$?
  if [ "$status" -eq 0 ]; then
    outcome=installed
    rm "$data/filler"
    [ "$(snapshot "$home")" = "${whole[$start]}" ] || fault "$start, $level bytes free: installed, but not whole"
    return
  fi
  outcome=refused
  [ "$status" -eq 1 ] || fault "$start, $level bytes free: install.sh ended with $status"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fault "$start, $level bytes free: more than one line: $err"
  case "$err" in
    "install.sh: no space left on the device of $data"*"; nothing was changed") ;;
    *) fault "$start, $level bytes free: \"$err\"" ;;
  esac
  [ "$(snapshot "$home")" = "$before" ] \
    || fault "$start, $level bytes free: changed $(diff <(echo "$before") <(snapshot "$home") | head -20)"
}

zip_bytes=$(($(stat -c %s "$work/pkg-1.2.3/Kivo-1.2.3-linux-x86_64.zip") / 4096 * 4096 + 4096))
declare -A whole
for start in empty older; do
  # What the whole install takes once it is done, and what it leaves.
  fresh_disk "$start"
  before="$(free_bytes)"
  install_on_disk 1.2.3 2>/dev/null || fault "$start: the install on a disk with room failed"
  needed=$((before - $(free_bytes)))
  whole[$start]="$(snapshot "$home")"
  echo "$start: an install takes $needed bytes"
  # Too little room at each step: the copy of the zip, its unpacking, the last files.
  for level in 0 $((needed / 3)) $((needed * 2 / 3)) $((needed - 8192)); do
    on_full_disk "$start" "$level"
    [ "$outcome" = refused ] || fault "$start, $level bytes free: installed with less room than it takes"
  done
  # While the files outside the layout are written, the stage still holds the zip: about the
  # room where the install starts to fit, each level either refuses or installs whole.
  outcomes=""
  for ((level = needed + zip_bytes - 65536; level <= needed + zip_bytes + 65536; level += 16384)); do
    on_full_disk "$start" "$level"
    outcomes+=" $outcome"
  done
  echo "$start, about the room it needs at most:$outcomes"
  [[ "$outcomes" == *refused* && "$outcomes" == *installed* ]] || fault "$start: the levels miss the room it needs at most"
done
exit "$failed"
