#!/usr/bin/env bash
# kivo-media throughput (scheme handler against a direct GET of the same 8 MiB item from the fake
# engine) and attach latency to a running engine. Prints figures; the ratio comes last.
#   bench/media.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIVO_BENCH_BUILD:-$root/build/bench}"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target media_throughput fake_workspace_engine >/dev/null
"$build/bench/media_throughput/media_throughput" "${1:-40}"
