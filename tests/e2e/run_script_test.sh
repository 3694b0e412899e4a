#!/usr/bin/env bash
# run_script_test.sh <scripts/run> <program>: scripts/run without a display, started with a built
# program and ended by a signal to its own pid, ends the program and its display promptly, through
# the program's clean end, and leaves neither a process nor the display's cookie behind.
set -euo pipefail
# Job control: a job started with & would otherwise ignore SIGINT, as it would under no terminal.
set -m
run_script="$1"; program="$2"
work="$(mktemp -d)"
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }

# The processes of this test's runs: their environment names the test's home.
leftovers() {
  grep -lzxF "HOME=$work/home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ' || true
}
finish() {
  local pid
  for pid in $(leftovers); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# A copy of the script, so that its cookie folder is the test's own.
mkdir -p "$work/root/scripts" "$work/home" "$work/tmp"
cp "$run_script" "$work/root/scripts/run"
cookie="$work/root/build/run/Xauthority"
markers="$work/home/.config/com.orvetta.kivo/crash-reports"

for signal in INT TERM; do
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY HOME="$work/home" TMPDIR="$work/tmp" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" PATH=/usr/bin:/bin \
    KIVO_RUN_PROGRAM="$program" "$work/root/scripts/run" > "$work/out-$signal" 2>&1 &
  run=$!
  # Up once crash tracking has armed this run's marker.
  for _ in $(seq 600); do
    compgen -G "$markers/desktop-run-*.active" > /dev/null && break
    sleep 0.05
  done
  if ! compgen -G "$markers/desktop-run-*.active" > /dev/null; then
    fault "SIG$signal: the program did not come up: $(cat "$work/out-$signal")"
    break
  fi
  [ -s "$cookie" ] || fault "SIG$signal: no cookie while the program runs"
  grep -q "^No display: Kivo Desktop runs on the virtual display :" "$work/out-$signal" \
    || fault "SIG$signal: the display was not named"

  kill -s "$signal" "$run"
  for _ in $(seq 200); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$run" 2>/dev/null; then
    fault "SIG$signal: scripts/run still runs 10 s after the signal"
    for pid in $(leftovers); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  status=0
  wait "$run" || status=$?
  [ "$status" = 0 ] || fault "SIG$signal: scripts/run ended with $status: $(cat "$work/out-$signal")"
  # The program ended as asked: the run marker is retired.
  if compgen -G "$markers/desktop-run-*.active" > /dev/null; then
    fault "SIG$signal: the run's crash marker was left"
  fi
  # The display (and anything else of the run) goes with scripts/run, not some time later.
  left="$(leftovers)"
  for pid in $left; do
    fault "SIG$signal: left: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
  done
  [ ! -e "$cookie" ] || fault "SIG$signal: the cookie file was left"
  for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
done

[ "$failed" = 0 ] && echo "scripts/run ends with its program and display"
exit "$failed"
