#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang) and runs each for a while
# over a scratch copy of its seeds. Prints per target: executions, executions
# per second, new inputs found, and the files of any findings.
#   scripts/fuzz-long.sh [seconds per target, default 300]
# A finding's input stays in build-fuzz/long/<target>/artifacts/; replay it
# with the target executable and the file as its argument.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-300}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKELVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" -- --quiet

status=0
for target in fuzz_config fuzz_keys_txt fuzz_hotkey fuzz_reply; do
  "$root/fuzz/run-fuzz.sh" "$build/fuzz/$target/$target" "$seconds" "$build/long/$target" || status=1
done
exit "$status"
