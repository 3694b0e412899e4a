#!/usr/bin/env bash
# kivo-media as the page sees it, in the real window under Xvfb with the fake engine: round trip
# under load, RSS growth for ten items at once, 80 items at once while the page calls a command,
# and the throughput ratio (printed last). With --busy, stress-ng keeps every core busy meanwhile.
#   bench/page_media.sh [--busy] [runs]
set -euo pipefail
busy=""
if [ "${1:-}" = "--busy" ]; then busy=1; shift; fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIVO_BENCH_BUILD:-$root/build/bench}"
"$root/scripts/install-deps"
"$root/scripts/build" "$build" -DCMAKE_BUILD_TYPE=Release
run() {
  if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; else "$@"; fi
}
if [ -n "$busy" ]; then
  stress-ng --cpu 0 --quiet &
  stress=$!
  trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
fi
run "$build/bench/kivo-page-media-bench" "$build/tests/fakes/fake_engine/bin/kivo-desktop-e2e" "${1:-9}"
