#!/usr/bin/env bash
# Builds Kelvane and runs every test through CTest, in three stages:
#   1. build/       the whole suite: unit, fault, widget, end-to-end, Wine;
#   2. build-asan/  the same unit, fault, widget and end-to-end tests again,
#                   built with AddressSanitizer and UndefinedBehaviorSanitizer
#                   (gcc; the Wine tests do not change with it);
#   3. build-fuzz/  a short run of each libFuzzer target (clang);
#                   scripts/fuzz-long.sh runs them for longer.
# Installs what is missing first, and starts and stops every helper process
# (virtual desktops, fake providers, Wine) itself. Any failure fails the run.
#   scripts/test.sh [extra ctest arguments]
# Extra arguments go to the first stage's ctest, and a run filtered that way
# skips stages 2 and 3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_BUILD_DIR:-$root/build}"
asan_build="${KELVANE_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs" "$@")

if [ $# -gt 0 ]; then
  echo "test.sh: filtered run, sanitizer and fuzz stages skipped"
  exit 0
fi

echo "== sanitizers: unit, fault, widget and end-to-end tests under ASan + UBSan (build-asan)"
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=ON \
  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_WERROR=ON >/dev/null
cmake --build "$asan_build" -j"$jobs" -- --quiet
(
  cd "$asan_build"
  # Reports go to files: the program under test and the helpers run with
  # their output unread, so a report on stderr could go unseen.
  reports="$asan_build/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  status=0
  ctest --output-on-failure -j"$jobs" -L 'unit|desktop|e2e' || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:"
    cat "$reports"/*
    status=1
  fi
  exit "$status"
)

echo "== fuzzing: a short run of each target (build-fuzz)"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j"$jobs" -- --quiet
(cd "$fuzz_build" && ctest --output-on-failure -j"$jobs")
