#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang) and takes each to depth
# over a scratch copy of its seeds: 10 million executions each, in two lanes
# (one per core), all within a time budget (default 29 minutes after the
# build); a target still short of its executions when the budget runs out
# stops there, and the script ends with status 3 (1 for a finding).
# Prints per target: executions, executions per second, coverage (edges and
# features), new inputs found, and the files of any findings.
#   scripts/fuzz-long.sh [executions per target, default 10000000] [budget seconds, default 1740]
# A finding's input stays in build-fuzz/long/<target>/artifacts/; replay it
# with the target executable and the file as its argument.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${1:-10000000}"
budget="${2:-1740}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKELVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" -- --quiet

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# At depth, speed over the finer points of a report: no allocation stacks
# (collecting one per allocation costs half the speed; replaying the saved
# input with the target gives the full report), no fill of new blocks, and
# freed memory kept mapped rather than faulted in again. Use after free and
# overflows are still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0:max_malloc_fill_size=0:allocator_release_to_os_interval_ms=-1}"
deadline=$((SECONDS + budget))
fuzz() {
  local left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || left=1
  "$root/fuzz/run-fuzz.sh" "$build/fuzz/$1/$1" "$left" "$build/long/$1" "$runs" >"$build/long-$1.out" 2>&1
}
# Two lanes, one per core, each target after the other: config, the slowest,
# alone; the three quicker ones together.
lane() {
  local status=0 target
  for target in "$@"; do fuzz "$target" || status=1; done
  return "$status"
}
status=0
lane fuzz_config &
pids+=($!)
lane fuzz_hotkey fuzz_reply fuzz_keys_txt &
pids+=($!)
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()
for target in fuzz_config fuzz_hotkey fuzz_reply fuzz_keys_txt; do
  cat "$build/long-$target.out"
  done_runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/long/$target/log" | tail -n 1)"
  if [ "${done_runs:-0}" -lt "$runs" ]; then
    echo "$target: the budget ran out ${done_runs:-0} executions in, short of $runs"
    [ "$status" -ne 0 ] || status=3
  fi
done
exit "$status"
