#!/usr/bin/env bash
# Two cheap task commands' latency (a reveal, an attach to a running engine) idle and while 8 file
# opens wait on a 6 s HEAD answer and 40 terminal probes on a 5 s login shell, on two CPUs. Prints
# each run's figures; the larger ratio (loaded / idle) comes last.
#   bench/tasks.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIVO_BENCH_BUILD:-$root/build/bench}"
"$root/scripts/install-deps"
"$root/scripts/build" "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
run() {
  if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; else "$@"; fi
}
run taskset -c 0,1 "$build/bench/kivo-tasks-bench" "$build/tests/fakes/fake_engine/bin/kivo-desktop-e2e" "${1:-5}"
