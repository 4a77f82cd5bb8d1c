#!/usr/bin/env bash
# Builds Kelvane and runs every test through CTest, in three stages:
#   1. build/       the whole suite: unit, fault, widget, end-to-end, Wine;
#   2. build-asan/  the same unit, fault, widget and end-to-end tests again,
#                   built with AddressSanitizer and UndefinedBehaviorSanitizer
#                   (gcc; the Wine tests do not change with it);
#   3. build-fuzz/  a short run of each libFuzzer target (clang);
#                   scripts/fuzz-long.sh runs them for longer;
#   4. build-win64/ the program for Windows (scripts/build-windows.sh): its
#                   unit tests and the zipped kelvane.exe under Wine.
# The Windows libraries (cached outside the clone) are built in the
# background from the start, at a lower priority, while stages 1-3 run.
# Installs what is missing first, and starts and stops every helper process
# (virtual desktops, fake providers, Wine) itself. Any failure fails the run.
#   scripts/test.sh [extra ctest arguments]
# Extra arguments go to the first stage's ctest, and a run filtered that way
# skips stages 2 to 4.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_BUILD_DIR:-$root/build}"
asan_build="${KELVANE_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

toolchain_pid=""
if [ $# -eq 0 ]; then
  toolchain_log="$(mktemp)"
  nice -n 10 "$root/scripts/windows-toolchain.sh" >"$toolchain_log" 2>&1 &
  toolchain_pid=$!
  trap '[ -n "$toolchain_pid" ] && kill "$toolchain_pid" 2>/dev/null; rm -f "$toolchain_log"' EXIT
fi

# Line tables are all the debug information the tests need (file and line
# in a stack trace); full debug information takes a third longer to build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs" "$@")

if [ $# -gt 0 ]; then
  echo "test.sh: filtered run, sanitizer, fuzz and Windows stages skipped"
  exit 0
fi

echo "== sanitizers: unit, fault, widget and end-to-end tests under ASan + UBSan (build-asan)"
# -O1, as the sanitizers' own documentation suggests: half the build time
# of -O2 with the same checks.
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=ON \
  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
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

echo "== Windows: the program cross-built, its tests and the zip under Wine (build-win64)"
toolchain_started=$SECONDS
if ! wait "$toolchain_pid"; then
  toolchain_pid=""
  cat "$toolchain_log"
  echo "test.sh: the Windows libraries could not be built"
  exit 1
fi
toolchain_pid=""
cat "$toolchain_log"
echo "test.sh: Windows libraries ready ($((SECONDS - toolchain_started)) s waited for them)"
win_build="${KELVANE_WIN_BUILD_DIR:-$root/build-win64}"
KELVANE_WIN_BUILD_DIR="$win_build" "$root/scripts/build-windows.sh"
(
  cd "$win_build"
  export WINEPREFIX="$win_build/wine/prefix"
  wineserver=/usr/lib/wine/wineserver
  # One lasting Wine session for the unit tests, its output going nowhere.
  # Otherwise each test starts a wineserver and Wine's services, which
  # inherit ctest's output pipe and hold it for seconds after the test ends.
  wine/run.sh wineboot </dev/null >/dev/null 2>&1 || true  # makes the prefix on first use
  "$wineserver" -w
  "$wineserver" -p </dev/null >/dev/null 2>&1 || true
  wine/run.sh wineboot </dev/null >/dev/null 2>&1 || true
  status=0
  ctest --output-on-failure -j"$jobs" -L wine || status=$?
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true

  # The unit tests once more as a user whose profile folder has a Chinese
  # name: every path then lies outside the ANSI code page (Wine names the
  # profile after USER).
  export KELVANE_WINE_PREFIX="$win_build/wine/prefix-cn" USER="测试用户"
  export WINEPREFIX="$KELVANE_WINE_PREFIX"
  wine/run.sh wineboot </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w
  "$wineserver" -p </dev/null >/dev/null 2>&1 || true
  wine/run.sh wineboot </dev/null >/dev/null 2>&1 || true
  [ -d "$WINEPREFIX/drive_c/users/$USER" ] || { echo "test.sh: no profile folder named $USER"; status=1; }
  ctest --output-on-failure -j"$jobs" -L wine-unit || status=$?
  "$wineserver" -k 2>/dev/null || true
  exit "$status"
)
