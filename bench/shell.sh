#!/usr/bin/env bash
# Start-up and command round trip against a minimal WebKitGTK program; each prints its ratio last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
"$root/scripts/install-deps"
"$root/scripts/build" "$build" -DCMAKE_BUILD_TYPE=Release
run() {
  if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; else "$@"; fi
}
run "$build/bench/kivo-shell-bench" startup "$build/tests/fakes/fake_engine/bin/kivo-desktop-e2e" "$build/bench/kivo-bench-minimal" "${RUNS:-7}"
run "$build/bench/kivo-shell-bench" roundtrip "$build/tests/fakes/fake_engine/bin/kivo-desktop-e2e" "$build/bench/kivo-bench-minimal" "${ROUNDTRIP_RUNS:-3}"
