#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang) and takes each to depth
# over a scratch copy of its seeds: 10 million executions, two targets at a
# time (one per core), each stopped after a time cap should it be slower.
# About 30 minutes on 2 cores.
# Prints per target: executions, executions per second, coverage (edges and
# features), new inputs found, and the files of any findings.
#   scripts/fuzz-long.sh [executions per target, default 10000000] [seconds cap, default 1500]
# A finding's input stays in build-fuzz/long/<target>/artifacts/; replay it
# with the target executable and the file as its argument.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${1:-10000000}"
cap="${2:-1500}"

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
fuzz() {
  "$root/fuzz/run-fuzz.sh" "$build/fuzz/$1/$1" "$cap" "$build/long/$1" "$runs" >"$build/long-$1.out" 2>&1
}
# Two lanes, one per core, each target after the other: the slowest
# (config) with the quickest (hotkey), the two of middle speed together.
lane() {
  local status=0 target
  for target in "$@"; do fuzz "$target" || status=1; done
  return "$status"
}
status=0
lane fuzz_config fuzz_hotkey &
pids+=($!)
lane fuzz_reply fuzz_keys_txt &
pids+=($!)
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()
for target in fuzz_config fuzz_hotkey fuzz_reply fuzz_keys_txt; do cat "$build/long-$target.out"; done
exit "$status"
