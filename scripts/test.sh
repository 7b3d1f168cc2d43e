#!/usr/bin/env bash
# Builds everything and runs every test: the release build, then the proxy
# core, the tunnel server and the desktop side's plain C++ modules again
# under AddressSanitizer + UBSan and under ThreadSanitizer, then a short
# fuzzing pass over every parser of outside input (the committed corpora
# first, then FUZZ_SECONDS per target).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The four build trees need about 7 GiB; a full disk otherwise shows up
# only as a compiler's write error deep in a build.
avail_kib=$(df -Pk . | awk 'NR == 2 {print $4}')
if [ "${avail_kib:-0}" -lt $((8 * 1024 * 1024)) ]; then
  echo "warning: $((avail_kib / 1024)) MiB free here; the builds need about 7 GiB" >&2
fi

jobs=$(nproc)
run_preset() {
  local preset=$1
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset"
}

run_preset release
if [ "${ZARVIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_preset asan
  run_preset tsan
  echo "== fuzz"
  FUZZ_SECONDS=${FUZZ_SECONDS:-10} scripts/fuzz.sh
fi
