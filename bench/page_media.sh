#!/usr/bin/env bash
# kivo-media as the page sees it, in the real window under Xvfb with the fake engine: round trip
# under load, RSS growth for ten items at once, and the throughput ratio (printed last).
#   bench/page_media.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIVO_BENCH_BUILD:-$root/build/bench}"
"$root/scripts/install-deps"
"$root/scripts/build" "$build" -DCMAKE_BUILD_TYPE=Release
run() {
  if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; else "$@"; fi
}
run "$build/bench/kivo-page-media-bench" "$build/tests/fakes/fake_engine/bin/kivo-desktop-e2e" "${1:-9}"
