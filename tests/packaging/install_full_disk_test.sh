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
package 1.2.3 "" 2097152 >/dev/null
install_on_disk() { HOME="$home" XDG_DATA_HOME="$data" "$work/pkg-1.2.3/install.sh"; }
fresh_disk() {
  umount "$data" 2>/dev/null || true
  mkdir -p "$data"
  mount -t tmpfs -o size=16m tmpfs "$data"
}
free_bytes() { echo $(($(stat -f -c '%a * %S' "$data"))); }

# What a whole install takes on the disk once it is done.
fresh_disk
before="$(free_bytes)"
install_on_disk 2>/dev/null || fault "the install on a disk with room failed"
needed=$((before - $(free_bytes)))
echo "an install takes $needed bytes"

for level in 0 $((needed / 3)) $((needed * 2 / 3)) $((needed - 8192)); do
  fresh_disk
  fallocate -l $(($(free_bytes) - level)) "$data/filler"
  snapshot_before="$(snapshot "$home")"
  status=0
  err="$(install_on_disk 2>&1)" || status=$?
  echo "with $level bytes free: $status $err"
  [ "$status" -eq 1 ] || fault "with $level bytes free: install.sh ended with $status"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fault "with $level bytes free: more than one line: $err"
  case "$err" in
    "install.sh: no space left on the device of $data"*"; nothing was changed") ;;
    *) fault "with $level bytes free: \"$err\"" ;;
  esac
  [ "$(snapshot "$home")" = "$snapshot_before" ] \
    || fault "with $level bytes free: changed $(diff <(echo "$snapshot_before") <(snapshot "$home") | head -20)"
done
exit "$failed"
