#!/usr/bin/env bash
# install_interrupt_test.sh <make-package> <desktop entry> <icon folder> <secret key> <public key> <program>:
# install.sh stopped right after each command of its that changes a file. Shims for those commands
# count the calls and, at the Nth, run the real one and then signal the script. A TERM must leave
# the tree exactly as it was; after a KILL, one more run must leave it as an uninterrupted install.
set -euo pipefail
make_package="$1"; entry="$2"; icons="$3"; secret="$4"; public="$5"; program="$6"
here="$(cd "$(dirname "$0")" && pwd)"
id="$(basename "$entry" .desktop)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }
source "$here/package_fixture.sh"
package 1.2.2 >/dev/null
package 1.2.3 >/dev/null

shims="$work/shims"
mkdir "$shims"
cat > "$shims/shim" <<'SHIM'
#!/usr/bin/env bash
# Only builtins besides the real command: the count must see nothing but the script's own calls.
name="${0##*/}"
count=$(($(< "$SHIM_DIR/count") + 1))
printf '%s\n' "$count" > "$SHIM_DIR/count"
status=0
PATH="$SHIM_PATH" "$name" "$@" || status=$?
if [ "$count" -eq "$SHIM_AT" ]; then
  : > "$SHIM_DIR/hit"
  kill "-$SHIM_SIGNAL" "$(< "$SHIM_DIR/pid")"
fi
exit "$status"
SHIM
chmod 755 "$shims/shim"
for command in mv ln mkdir mktemp cp rm rmdir chmod; do ln -s shim "$shims/$command"; done

# Runs install.sh (of version $2, with arguments after it) in the home $1, the shims signalling
# SIG$SHIM_SIGNAL at call $SHIM_AT; sets `status` and `err`.
interrupted() {
  local home="$1" version="$2" state="$1.shim"
  shift 2
  rm -rf "$state"
  mkdir "$state"
  echo 0 > "$state/count"
  status=0
  # The outer redirection takes the shell's own "Killed" line.
  { SHIM_DIR="$state" SHIM_PATH="$PATH" PATH="$shims:$PATH" HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    bash -c 'echo $$ > "$SHIM_DIR/pid"; exec "$@"' _ "$work/pkg-$version/install.sh" "$@" 2>"$state/err"; } 2>/dev/null \
    || status=$?
  err="$(cat "$state/err")"
}
met() { [ -e "$1.shim/hit" ]; }
# A child of a killed install.sh holds the lock it inherited until it ends: waited for, as a user
# who runs it again a moment later would find it.
settled() {
  local lock="$1/.local/share/.kivo-desktop.lock"
  [ ! -e "$lock" ] || flock -w 30 "$lock" true || fault "the lock in $1 stays held"
}
plain() { HOME="$1" XDG_DATA_HOME="$1/.local/share" "$work/pkg-$2/install.sh" "${@:3}"; }

# The starting trees, made in the home $1: an empty home; a home whose data folder is there (a
# folder that a killed run made before it held the lock is not in the record: nothing outside the
# data folder can say who made it); 1.2.2 installed, with another program's entry beside ours.
start_empty() { mkdir -p "$1"; }
start_data() { mkdir -p "$1/.local/share"; }
start_older() {
  mkdir -p "$1/.local/share/applications"
  echo keep > "$1/.local/share/applications/other.desktop"
  plain "$1" 1.2.2 2>/dev/null || fault "the install of 1.2.2 failed"
}

# One table: $1 names it, $2 makes its starting tree, $3 is the signal. The paths in the record
# and the entry name the home, so every run is made in the same one from a copy of the start.
table() {
  local what="$1" signal="$3" home="$work/home-$1" template="$work/start-$1" n old new
  "$2" "$home"
  mv "$home" "$template"
  cp -a "$template" "$home"
  old="$(snapshot "$home")"
  plain "$home" 1.2.3 2>/dev/null || fault "$what: the uninterrupted install failed"
  new="$(snapshot "$home")"
  for ((n = 1; ; n++)); do
    rm -rf "$home"
    cp -a "$template" "$home"
    SHIM_AT=$n SHIM_SIGNAL=$signal interrupted "$home" 1.2.3
    if ! met "$home"; then
      [ "$status" -eq 0 ] && [ "$(snapshot "$home")" = "$new" ] || fault "$what: the run past every call: $status $err"
      [ "$n" -gt 10 ] || fault "$what: only $((n - 1)) calls were counted"
      break
    fi
    if [ "$signal" = TERM ]; then
      if [ "$status" -eq 0 ]; then
        # Signals are ignored from the commit on: the install is whole.
        [ "$(snapshot "$home")" = "$new" ] || fault "$what, TERM after call $n: installed but not whole"
      else
        [ "$status" -eq 143 ] && [ "$err" = "install.sh: stopped by a signal; nothing was changed" ] \
          || fault "$what, TERM after call $n: $status \"$err\""
        [ "$(snapshot "$home")" = "$old" ] \
          || fault "$what, TERM after call $n changed: $(diff <(echo "$old") <(snapshot "$home") | head -20)"
      fi
    else
      [ "$status" -eq 137 ] || fault "$what, KILL after call $n: install.sh ended with $status"
      settled "$home"
      status=0
      err="$(plain "$home" 1.2.3 2>&1)" || status=$?
      # Killed after its commit, the install is whole, and the next run says so.
      [ "$status" -eq 0 ] || [ "$err" = "install.sh: version 1.2.3 is already installed in $home/.local/share/kivo-desktop; nothing was changed" ] \
        || fault "$what, KILL after call $n: the next run: $status \"$err\""
      [ "$(snapshot "$home")" = "$new" ] \
        || fault "$what, KILL after call $n: the next run left: $(diff <(echo "$new") <(snapshot "$home") | head -20)"
    fi
    [ "$n" -lt 300 ] || { fault "$what: the signal is met after 300 calls"; break; }
  done
  echo "$what, $signal: $((n - 1)) calls"
}

table fresh start_empty TERM > "$work/log-1" 2>&1 &
table fresh-data start_data KILL > "$work/log-2" 2>&1 &
table over start_older TERM > "$work/log-3" 2>&1 &
table over-killed start_older KILL > "$work/log-4" 2>&1 &
for job in 1 2 3 4; do wait -n || failed=1; done
cat "$work"/log-*
! grep -q '^FAIL' "$work"/log-* || failed=1

# An interrupted install is repaired by --uninstall too, before it removes what the record names.
home="$work/home-uninstall"
start_older "$home"
mv "$home" "$work/start-uninstall"
cp -a "$work/start-uninstall" "$home"
SHIM_AT=1000 SHIM_SIGNAL=KILL interrupted "$home" 1.2.3
calls="$(cat "$home.shim/count")"
for n in $((calls / 2)) $((calls * 3 / 4)) $((calls - 6)) $((calls - 3)); do
  rm -rf "$home"
  cp -a "$work/start-uninstall" "$home"
  SHIM_AT=$n SHIM_SIGNAL=KILL interrupted "$home" 1.2.3
  [ "$status" -eq 137 ] || fault "uninstall, KILL after call $n: install.sh ended with $status"
  settled "$home"
  plain "$home" 1.2.3 --uninstall 2>/dev/null || fault "uninstall after a KILL after call $n failed"
  [ "$(find "$home" | LC_ALL=C sort | tr '\n' ' ')" = "$home $home/.local $home/.local/share $home/.local/share/applications $home/.local/share/applications/other.desktop " ] \
    || fault "uninstall after a KILL after call $n left: $(find "$home")"
done

# A version folder that `current` does not name, with no journal, is what a killed update left:
# it is replaced, not taken for an installed version.
home="$work/home-leftover"
start_older "$home"
mv "$home" "$work/start-leftover"
cp -a "$work/start-leftover" "$home"
plain "$home" 1.2.3 2>/dev/null
expected="$(snapshot "$home")"
rm -rf "$home"
cp -a "$work/start-leftover" "$home"
mkdir "$home/.local/share/kivo-desktop/versions/1.2.3"
echo partial > "$home/.local/share/kivo-desktop/versions/1.2.3/kivo-desktop"
plain "$home" 1.2.3 2>/dev/null || fault "the install over a leftover version folder failed"
[ "$(snapshot "$home")" = "$expected" ] || fault "the leftover version folder was not replaced"
exit "$failed"
