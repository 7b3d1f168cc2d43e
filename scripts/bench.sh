#!/usr/bin/env bash
# Whole-path benchmark on 127.0.0.1: builds torva-client, tunnel-server and
# zarvik-bench in a release tree, then runs the benchmark.
#   scripts/bench.sh [--quick | --full] [--rows NAME,...] [--phases ...] [--runs N]
# BUILD_DIR picks the build tree (default build/release); the JSON lands
# beside it as bench.json unless --json is given. Not part of CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
case "$build" in /*) ;; *) build=$root/$build ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVIK_BUILD_DESKTOP=OFF
fi
cmake --build "$build" --target zarvik-bench

args=("$@")
case " $* " in *" --json "*) ;; *) args+=(--json "$build/bench.json") ;; esac
exec "$build/bin/zarvik-bench" "${args[@]}"
