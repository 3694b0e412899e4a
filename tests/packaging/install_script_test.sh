#!/usr/bin/env bash
# install_script_test.sh <make-package> <desktop entry> <icon folder> <secret key> <public key> <program>:
# the release package's install.sh against temporary homes. The package holds a stand-in
# launcher that hands the unpacking to the real program and otherwise prints its version: what
# is tested is the install, not the program (the end-to-end update test runs it).
set -euo pipefail
make_package="$1"; entry="$2"; icons="$3"; secret="$4"; public="$5"; program="$6"
here="$(cd "$(dirname "$0")" && pwd)"
id="$(basename "$entry" .desktop)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }

# Three icon sizes here: the test checks each of them.
icon_sizes="32 128 256"
source "$here/package_fixture.sh"
package 1.2.1
package 1.2.2

# Everything under a folder, with kinds, modes, sizes and link targets.
listing() { find "$1" -printf '%p %M %s %l\n' 2>/dev/null | LC_ALL=C sort; }

# Runs install.sh with a home; expects failure with one line naming `$3` (on both outputs, with
# an answer to any question waiting on its input), and no change.
refuses() {
  local what="$1" home="$2" text="$3" script="$4"; shift 4
  local before after err status
  before="$(listing "$home")"
  status=0
  err="$(yes A | HOME="$home" XDG_DATA_HOME="${XDG:-$home/.local/share}" timeout 120 "$script" "$@" 2>&1)" || status=$?
  [ "$status" -eq 1 ] || fault "$what: install.sh ended with $status"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fault "$what: more than one line: $err"
  case "$err" in "install.sh: "*"$text"*) ;; *) fault "$what: \"$err\" does not say \"$text\"" ;; esac
  after="$(listing "$home")"
  [ "$before" = "$after" ] || fault "$what: install.sh changed something: $(diff <(echo "$before") <(echo "$after"))"
}

run() { HOME="$1" XDG_DATA_HOME="$1/.local/share" "${@:2}"; }

# A fresh install makes the updater's layout, readable by every account, and registers the menu entry.
home="$work/home"
mkdir -p "$home"
empty="$(listing "$home")"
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
done < <(listing "$home/.local/share")

# Faults: one line each, and nothing changes.
refuses "the same version again" "$home" "version 1.2.1 is already installed" "$work/pkg-1.2.1/install.sh"
cp -r "$work/pkg-1.2.2" "$work/tampered"
printf 'x' | dd of="$work/tampered/Kivo-1.2.2-linux-x86_64.zip" bs=1 seek=100 conv=notrunc status=none
refuses "a zip that fails its signature" "$home" "fails its signature" "$work/tampered/install.sh"
cp "$work/pkg-1.2.2/Kivo-1.2.2-linux-x86_64.zip" "$work/tampered/"
minisign -S -l -s "$secret" -m "$work/tampered/Kivo-1.2.2-linux-x86_64.zip" -t "kivo-update 1.2.2 linux-x86_64" >/dev/null
refuses "a signature in the legacy form" "$home" "update signature uses the unsupported legacy form" \
  "$work/tampered/install.sh"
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
mkdir -p "$work/appshome/.local/share"
: > "$work/appshome/.local/share/applications"
refuses "a menu folder that is a file" "$work/appshome" "applications is not a folder; nothing was changed" \
  "$work/pkg-1.2.1/install.sh"
for name in "line"$'\n'"break" "per%cent" $'\xff'; do
  XDG="$work/filehome/$name" refuses "a data folder no desktop entry can name" "$work/filehome" \
    "cannot be named in a desktop entry" "$work/pkg-1.2.1/install.sh"
done
err="$(env -u HOME -u XDG_DATA_HOME "$work/pkg-1.2.1/install.sh" 2>&1)" && fault "install.sh ran without a home"
[ "$err" = "install.sh: neither XDG_DATA_HOME nor HOME names a folder; nothing was changed" ] || fault "without a home: $err"
refuses "an unknown argument" "$home" "unknown argument" "$work/pkg-1.2.1/install.sh" --force
# One installer at a time: the updater or another install.sh holds the layout's lock.
exec {held}<>"$home/.local/share/.kivo-desktop.lock"
flock -n "$held"
refuses "an install while another runs" "$home" "another install of Kivo is running; nothing was changed" \
  "$work/pkg-1.2.2/install.sh"
exec {held}>&-
# Anything but a regular file at the lock's name is refused before it is opened, by both commands.
lock_home="$work/lock-home"
for kind in fifo folder socket; do
  rm -rf "$lock_home"
  cp -a "$home" "$lock_home"
  lock="$lock_home/.local/share/.kivo-desktop.lock"
  rm -f "$lock"
  case "$kind" in
    fifo) mkfifo "$lock" ;;
    folder) mkdir "$lock" ;;
    socket) python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$lock" ;;
  esac
  refuses "a $kind at the lock's name" "$lock_home" "$lock is not a regular file; nothing was changed" \
    "$work/pkg-1.2.2/install.sh"
  refuses "--uninstall with a $kind at the lock's name" "$lock_home" "$lock is not a regular file; nothing was removed" \
    "$work/pkg-1.2.2/install.sh" --uninstall
done

# Signed packages that the updater refuses are refused alike, by its own unpacker, with its line.
# The NUL and FIFO cases need the unpacker that reads names with their length and modes as stored.
hostile=(
  "parent|update package holds an unsafe path"
  "inner-parent|update package holds an unsafe path"
  "absolute|update package holds an unsafe path"
  "backslash|update package holds an unsafe path"
  "nul|update package holds an unsafe path"
  "utf8|update package holds an unsafe path"
  "fifo|update package holds an entry that is not a file or a folder"
  "device|update package holds an entry that is not a file or a folder"
  "link|update package holds an entry that is not a file or a folder"
  "twice|update package holds an entry twice"
  "file-and-folder|update package holds an entry twice"
  "size-lies|update package is not a readable zip"
  "entries|update package holds too many entries"
  "past-limit|update package unpacks past its size limit"
  "newline|update package holds an unsafe path"
  "long-names|update package holds a name longer than 4096 bytes"
  "deep|update package holds too many entries"
)
for row in "${hostile[@]}"; do
  case="${row%%|*}" text="${row#*|}" folder="$work/hostile-${row%%|*}"
  mkdir -p "$folder"
  zip="$folder/Kivo-1.2.2-linux-x86_64.zip"
  python3 "$here/hostile_zip.py" "$zip" "$work/payload-1.2.2/kivo-desktop" "$entry" "$case"
  minisign -S -s "$secret" -m "$zip" -x "$zip.minisig" -t "kivo-update 1.2.2 linux-x86_64" >/dev/null
  cp "$work/pkg-1.2.2/install.sh" "$folder/"
  # Each in a copy of the home, so that one wrongly installed cannot hide the next.
  rm -rf "$work/hostile-home"
  cp -a "$home" "$work/hostile-home"
  refuses "the $case package" "$work/hostile-home" "Kivo-1.2.2-linux-x86_64.zip: $text; nothing was changed" \
    "$folder/install.sh"
  # The updater's unpacker, through the same entry point.
  mkdir "$work/unpacked"
  status=0
  err="$("$program" --unpack-update-package "$zip" "$work/unpacked" 2>&1)" || status=$?
  [ "$status" -eq 1 ] && [ "$err" = "$text" ] || fault "the updater's unpacker on the $case package: $status \"$err\""
  rm -rf "$work/unpacked" "$folder"
done

# An encrypted launcher is refused at once, in a terminal too, where unzip would ask for a password.
folder="$work/hostile-encrypted"
mkdir -p "$folder"
zip="$folder/Kivo-1.2.2-linux-x86_64.zip"
python3 "$here/hostile_zip.py" "$zip" "$work/payload-1.2.2/kivo-desktop" "$entry" encrypted
minisign -S -s "$secret" -m "$zip" -x "$zip.minisig" -t "kivo-update 1.2.2 linux-x86_64" >/dev/null
cp "$work/pkg-1.2.2/install.sh" "$folder/"
rm -rf "$work/hostile-home"
cp -a "$home" "$work/hostile-home"
encrypted="the launcher kivo-desktop in the update package cannot be read (encrypted or damaged)"
refuses "the encrypted package" "$work/hostile-home" "Kivo-1.2.2-linux-x86_64.zip: $encrypted; nothing was changed" \
  "$folder/install.sh"
status=0
err="$(HOME="$work/hostile-home" XDG_DATA_HOME="$work/hostile-home/.local/share" timeout 30 \
  script -qec "$folder/install.sh" /dev/null </dev/null 2>&1)" || status=$?
[ "$status" -eq 1 ] || fault "the encrypted package in a terminal: install.sh ended with $status: $err"
case "$err" in *"$encrypted"*) ;; *) fault "the encrypted package in a terminal: \"$err\"" ;; esac
mkdir "$work/unpacked"
status=0
err="$("$program" --unpack-update-package "$zip" "$work/unpacked" 2>&1)" || status=$?
[ "$status" -eq 1 ] && [ "$err" = "update package holds an encrypted entry" ] \
  || fault "the updater's unpacker on the encrypted package: $status \"$err\""
rm -rf "$work/unpacked" "$folder"

# A signal while the package is unpacked takes back everything, as a failure does: the stage,
# the folders it made, the lock. The stand-in waits after a finished unpack until it is ended.
package 1.2.2 "$work/slow" "" "touch '$work/unpacked'; exec sleep 60"
for signal in TERM HUP INT; do
  fresh="$work/signal-$signal"
  mkdir -p "$fresh"
  before="$(listing "$fresh")"
  rm -f "$work/unpacked"
  HOME="$fresh" XDG_DATA_HOME="$fresh/.local/share" env --default-signal=INT "$work/slow/install.sh" 2>"$work/err" &
  pid=$!
  for _ in $(seq 300); do [ -e "$work/unpacked" ] && break; sleep 0.1; done
  [ -e "$work/unpacked" ] || fault "SIG$signal: the unpack never finished"
  kill "-$signal" "$pid"
  status=0
  timeout 20 tail --pid="$pid" -f /dev/null || fault "SIG$signal: install.sh still runs"
  wait "$pid" || status=$?
  [ "$status" -gt 128 ] || fault "SIG$signal: install.sh ended with $status"
  [ "$(cat "$work/err")" = "install.sh: stopped by a signal; nothing was changed" ] || fault "SIG$signal: $(cat "$work/err")"
  [ "$(listing "$fresh")" = "$before" ] || fault "SIG$signal left: $(listing "$fresh")"
done

# Installing over our older install adds the version beside it and moves current; stages that
# a killed install or update left are removed under the lock.
mkdir -m 0700 "$home/.local/share/.kivo-desktop-install-Killed" "$root/versions/.staging-1.2.2-Killed"
head -c 4096 /dev/zero > "$root/versions/.staging-1.2.2-Killed/kivo-desktop"
run "$home" "$work/pkg-1.2.2/install.sh" 2>/dev/null || fault "the install over 1.2.1 failed"
[ "$(readlink "$root/current")" = "versions/1.2.2" ] || fault "current does not point at 1.2.2"
[ "$("$root/kivo-desktop")" = "kivo 1.2.2" ] || fault "the launcher does not start 1.2.2"
[ -x "$root/versions/1.2.1/kivo-desktop" ] || fault "versions/1.2.1 is gone"
[ -z "$(find "$home/.local/share" -name '.*' ! -name .kivo-installation ! -name .kivo-registered \
  ! -name .kivo-desktop.lock)" ] || fault "staging left behind: $(find "$home/.local/share" -name '.*')"

# The layout never goes backwards: an older release refuses to move current (precedence as the
# updater orders versions, not as text sorts), a newer one goes on.
order="$work/order"
# Pre-releases compare as ASCII in any locale ("Beta" before "alpha"); build metadata alone is the
# same version, which never replaces another.
same="same"
for pair in "1.2.2 1.2.1 stays" "1.2.9 1.2.10 moves" "1.2.2-rc.2 1.2.2-rc.10 moves" "1.2.2 1.2.2-rc.1 stays" \
  "1.2.2-Beta 1.2.2-alpha moves" "1.2.2-alpha 1.2.2-Beta stays" "1.2.2+build.1 1.2.2+build.2 $same" \
  "1.2.2 1.2.2+build.1 $same"; do
  read -r old new expected <<< "$pair"
  rm -rf "$order"
  mkdir -p "$order"
  package "$old" "$order/$old" >/dev/null
  package "$new" "$order/$new" >/dev/null
  run "$order" "$order/$old/install.sh" 2>/dev/null || fault "$old: the install failed"
  if [ "$expected" = moves ]; then
    run "$order" "$order/$new/install.sh" 2>/dev/null || fault "$new over $old: the install failed"
    [ "$(readlink "$order/.local/share/kivo-desktop/current")" = "versions/$new" ] || fault "$new over $old: current stays"
  elif [ "$expected" = same ]; then
    LC_ALL=C.UTF-8 refuses "$new over $old" "$order" \
      "Kivo $old in $order/.local/share/kivo-desktop is the same version as $new; nothing was changed" \
      "$order/$new/install.sh"
  else
    LC_ALL=C.UTF-8 refuses "$new over $old" "$order" \
      "Kivo $old in $order/.local/share/kivo-desktop is newer than $new; nothing was changed" "$order/$new/install.sh"
  fi
done

# make-package makes packages of semantic versions only, and notes of UTF-8 only, before it writes anything.
for bad in 1.3 1.02.0 1.2.1.5 01.2.3 1.2.3-01 1.2.3- 1.2.3-a..b 1.2.3+ 1.2; do
  status=0
  err="$("$make_package" --version "$bad" --payload "$work/payload-1.2.1" --secret-key "$secret" \
    --public-key "$public" --out "$work/bad-version" --identifier "$id" 2>&1)" || status=$?
  [ "$status" -eq 1 ] && [[ "$err" == "make-package: --version $bad is no semantic version"* ]] \
    || fault "make-package with version $bad: $status \"$err\""
done
status=0
err="$("$make_package" --version 1.2.1 --payload "$work/payload-1.2.1" --secret-key "$secret" \
  --public-key "$public" --out "$work/bad-notes" --identifier "$id" --notes "$(printf 'caf\xe9')" 2>&1)" || status=$?
[ "$status" -eq 1 ] && [ "$err" = "make-package: --notes must be UTF-8 text" ] || fault "Latin-1 notes: $status \"$err\""
[ ! -e "$work/bad-version" ] && [ ! -e "$work/bad-notes" ] || fault "make-package wrote something for a refusal"

# --uninstall takes back exactly what the installs made, and refuses what is not ours.
run "$home" "$work/pkg-1.2.2/install.sh" --uninstall 2>/dev/null || fault "--uninstall failed"
[ "$(listing "$home")" = "$empty" ] || fault "--uninstall left: $(listing "$home")"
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

# Paths are data: a data folder with the characters that a shell, sed or the desktop entry
# format treat specially gets an entry that the desktop's own parser reads back as the launcher.
for name in 'a&b|c d' "-dash \"quo'te\"" 'dollar$HOME back\slash tick`x`'; do
  weird="$work/paths/$name"
  mkdir -p "$weird"
  rm -f "$work/started"
  XDG_DATA_HOME="$weird/data" HOME="$weird" "$work/pkg-1.2.1/install.sh" 2>"$work/err" \
    || { fault "data folder $name: $(cat "$work/err")"; continue; }
  desktop-file-validate "$weird/data/applications/$id.desktop" || fault "data folder $name: the entry is not valid"
  # gio reads the entry as a desktop does and starts what its Exec line names.
  printf '#!/bin/sh\ntouch "%s"\n' "$work/started" > "$weird/data/kivo-desktop/versions/1.2.1/kivo-desktop"
  timeout 20 gio launch "$weird/data/applications/$id.desktop" 2>/dev/null || true
  for _ in $(seq 50); do [ -e "$work/started" ] && break; sleep 0.1; done
  [ -e "$work/started" ] || fault "data folder $name: the entry does not start the launcher: $(grep ^Exec= "$weird/data/applications/$id.desktop")"
  XDG_DATA_HOME="$weird/data" HOME="$weird" "$work/pkg-1.2.1/install.sh" --uninstall 2>/dev/null \
    || fault "data folder $name: --uninstall failed"
  [ -z "$(ls -A "$weird")" ] || fault "data folder $name: --uninstall left $(ls -A "$weird")"
done

# Two installs at once for one home: one installs, the other is refused without harming it.
for attempt in 1 2; do
  race="$work/race-$attempt"
  mkdir -p "$race"
  run "$race" "$work/pkg-1.2.1/install.sh" 2>"$work/first" & first=$!
  run "$race" "$work/pkg-1.2.1/install.sh" 2>"$work/second" & second=$!
  statuses=0
  wait "$first" || statuses=$((statuses + 1))
  wait "$second" || statuses=$((statuses + 1))
  [ "$statuses" -eq 1 ] || fault "race $attempt: $statuses installs failed: $(cat "$work/first" "$work/second")"
  grep -hq "another install of Kivo is running\|version 1.2.1 is already installed" "$work/first" "$work/second" \
    || fault "race $attempt: the loser said $(cat "$work/first" "$work/second")"
  [ "$("$race/.local/share/kivo-desktop/kivo-desktop")" = "kivo 1.2.1" ] || fault "race $attempt: no working install"
  [ -z "$(find "$race" -name '.kivo-desktop-install-*')" ] || fault "race $attempt: a stage was left"
done

# The package itself: the signature carries the trusted comment and verifies with the release key;
# a relative output folder is taken from where make-package runs, and a missing value is told.
minisign -V -H -p "$public" -m "$work/pkg-1.2.2/Kivo-1.2.2-linux-x86_64.zip" | grep -qx \
  "Trusted comment: kivo-update 1.2.2 linux-x86_64" || fault "the signature does not carry its trusted comment"
(cd "$work" && "$make_package" --version 1.2.1 --payload "$work/payload-1.2.1" --secret-key "$secret" \
  --public-key "$public" --out relative/dist --identifier "$id") || fault "make-package with a relative --out failed"
[ "$(ls "$work/relative/dist" | tr '\n' ' ')" = "Kivo-1.2.1-linux-x86_64.zip Kivo-1.2.1-linux-x86_64.zip.minisig install.sh latest.json " ] \
  || fault "a relative --out holds: $(ls "$work/relative/dist")"
err="$("$make_package" --payload "$work/payload-1.2.1" --version 2>&1)" && fault "make-package ran without a version"
[[ "$err" == "make-package: --version needs a value; usage: make-package --version V "* ]] \
  || fault "--version without a value: $err"
exit "$failed"
