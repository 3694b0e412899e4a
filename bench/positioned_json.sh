#!/usr/bin/env bash
# The positioned record reader against the plain strict reader on a 65,535-byte receipt of zeros.
# Prints figures; the ratio (goal: at most 3) comes last.   bench/positioned_json.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIVO_BENCH_BUILD:-$root/build/bench}"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target positioned_json_bench >/dev/null
"$build/bench/positioned_json/positioned_json_bench" "${1:-21}"
