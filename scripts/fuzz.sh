#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs
# each one: first over its committed corpus (seeds and kept crash inputs),
# then fuzzing for a bounded time. Fails on the first crash, leak, hang or
# sanitizer report, leaving the input under build/fuzz/artifacts/<name>/.
#
#   scripts/fuzz.sh [name...]        short run: FUZZ_SECONDS per target (15)
#   FUZZ_MODE=long scripts/fuzz.sh   long run: FUZZ_RUNS executions per
#                                    target (10 000 000), FUZZ_JOBS targets
#                                    at a time (nproc / 2)
#
# Names are the part after "fuzz_" (socks5_request, frame, backend_reply,
# invoke_args, ...); none means
# all. New inputs found go to build/fuzz/corpus-work/<name>/, never into the
# committed corpus; copy the ones worth keeping by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${FUZZ_MODE:-short}
seconds=${FUZZ_SECONDS:-15}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
# The proxy core's targets and the desktop side's, each name's corpus in
# one of these.
corpus_roots=(proxy-core/fuzz/corpus desktop/fuzz/corpus)
build=build/fuzz

seeds_of() {
  local root
  for root in "${corpus_roots[@]}"; do
    if [ -d "$root/$1" ]; then echo "$root/$1"; return; fi
  done
  echo "${corpus_roots[0]}/$1"
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for root in "${corpus_roots[@]}"; do
    for d in "$root"/*/; do names+=("$(basename "$d")"); done
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_one <name>: regression pass, then fuzzing; prints one summary line.
run_one() {
  local name=$1 bin=$build/bin/fuzz_$1
  local seeds work=$build/corpus-work/$1 art=$build/artifacts/$1
  local log=$build/logs/$1.log
  seeds=$(seeds_of "$1")
  mkdir -p "$work" "$art" "$(dirname "$log")"
  if [ ! -x "$bin" ]; then
    echo "$name: no binary $bin" >&2
    return 1
  fi
  if ! "$bin" -runs=0 -artifact_prefix="$art/" "$seeds" >"$log" 2>&1; then
    echo "$name: FAILED on the committed corpus; see $log" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  local bound
  if [ "$mode" = long ]; then bound=(-runs="$runs"); else bound=(-max_total_time="$seconds"); fi
  if ! "$bin" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$art/" "$work" "$seeds" >>"$log" 2>&1; then
    echo "$name: FAILED while fuzzing; input kept in $art/, see $log" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  local execs rate secs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  secs=$(( ${rate:-0} > 0 ? ${execs:-0} / rate : 0 ))
  printf '%-20s %12s execs %8s exec/s %6ss  ok\n' "$name" "${execs:-?}" "${rate:-?}" "$secs"
}

failed=0
if [ "$mode" = long ]; then
  # Targets in parallel, each a single process; their lines come as they end.
  status=$build/logs/status
  rm -rf "$status" && mkdir -p "$status"
  for n in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    { run_one "$n" || touch "$status/$n"; } &
  done
  wait
  [ -z "$(ls -A "$status")" ] || failed=1
else
  for n in "${names[@]}"; do run_one "$n" || { failed=1; break; }; done
fi

if [ "$failed" != 0 ]; then
  echo "fuzzing found a failure" >&2
  exit 1
fi
echo "all ${#names[@]} fuzz targets passed"
