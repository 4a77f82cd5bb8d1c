#!/usr/bin/env bash
# Builds Kelvane and runs every test through CTest, in five stages:
#   1. build/       the whole suite: unit, fault, widget, end-to-end, Wine;
#   2. build-asan/  the same unit, fault, widget and end-to-end tests again,
#                   built with AddressSanitizer and UndefinedBehaviorSanitizer
#                   (gcc; the Wine tests do not change with it);
#   3. build-tsan/  the unit tests of the modules that share state between
#                   threads, the X11 capture session and the fault tests,
#                   built with ThreadSanitizer (gcc); any report fails;
#   4. build-fuzz/  a short run of each libFuzzer target (clang);
#                   scripts/fuzz-long.sh runs them for longer;
#   5. build-win64/ the program for Windows (scripts/build-windows.sh): its
#                   unit tests, the zipped kelvane.exe and the installer
#                   under Wine, a second build of the downloads compared
#                   byte for byte, and the package-manager manifests.
# The Windows libraries (cached outside the clone, in the folder that
# scripts/cache-dir.sh names) are built in the background from the start,
# at a lower priority, while stages 1-4 run; a failed build ends the run at
# the next stage with its log, and an interrupted run (Ctrl+C) stops them
# and frees their locks.
# Runs as any user. With KELVANE_CACHE_DIR unset the cache is
# /var/cache/kelvane for root and ~/.cache/kelvane for anyone else.
# Installs what is missing first, and starts and stops every helper process
# (virtual desktops, fake providers, Wine) itself. Any failure fails the run.
#   scripts/test.sh [extra ctest arguments]
# Extra arguments go to the first stage's ctest, and a run filtered that way
# skips stages 2 to 5.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_BUILD_DIR:-$root/build}"
asan_build="${KELVANE_ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${KELVANE_TSAN_BUILD_DIR:-$root/build-tsan}"
fuzz_build="${KELVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc)"
# Worked out once, so the background builds and the stages share it.
KELVANE_CACHE_DIR="$("$root/scripts/cache-dir.sh")"
export KELVANE_CACHE_DIR

"$root/scripts/install-deps.sh"

toolchain_pid=""
toolchain_log=""
toolchain_status=""
# The Windows library builds run in a process group of their own (the
# compilers and make below them hold the cache's locks), so an interrupted
# or failed run stops all of them, not just the script at their top, and
# the locks are free again when this returns.
stop_toolchain() {
  [ -n "$toolchain_pid" ] || return 0
  kill -TERM -- "-$toolchain_pid" 2>/dev/null || true
  wait "$toolchain_pid" 2>/dev/null || true  # reaped, so the group below holds no zombie of it
  local tries=0
  while kill -0 -- "-$toolchain_pid" 2>/dev/null && [ "$tries" -lt 150 ]; do
    sleep 0.2
    tries=$((tries + 1))
  done
  kill -KILL -- "-$toolchain_pid" 2>/dev/null || true
  toolchain_pid=""
}
# toolchain_ended: true once the background build has ended, its exit
# status then in $toolchain_status. Bash reaps the job as soon as it ends,
# so a pid that no longer answers has ended, and wait still hands over its
# status.
toolchain_ended() {
  [ -z "$toolchain_status" ] || return 0
  [ -n "$toolchain_pid" ] || return 1
  ! kill -0 "$toolchain_pid" 2>/dev/null || return 1
  toolchain_status=0
  wait "$toolchain_pid" || toolchain_status=$?
  toolchain_pid=""
}
# Between stages: a failed build of the Windows libraries (a missing tool,
# no sources, a compile error) ends the run there, with its log, rather
# than at the Windows stage, half an hour later.
check_toolchain() {
  toolchain_ended || return 0
  [ "$toolchain_status" != 0 ] || return 0
  cat "$toolchain_log"
  echo "test.sh: the Windows libraries could not be built (exit status $toolchain_status); stopped"
  exit 1
}
# ctest names the tests it skipped but not why; each skipped test says why
# in its own output, which ctest keeps in the run's log.
#   run_ctest [ctest arguments]: ctest in the current folder, then each
#   skipped test's name with its output.
run_ctest() {
  local out status=0 name
  out="$(mktemp)"
  ctest "$@" | tee "$out" || status=$?
  for name in $(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$out"); do
    awk -v name="$name" '
      $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { mine = 1; next }
      mine && /^Output:$/ { getline; out = 1; next }
      out && /^<end of output>$/ { exit }
      out { print "test.sh: skipped " name ": " $0 }' Testing/Temporary/LastTest.log
  done
  rm -f "$out"
  return "$status"
}
trap 'stop_toolchain; [ -z "$toolchain_log" ] || rm -f "$toolchain_log"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ $# -eq 0 ]; then
  toolchain_log="$(mktemp)"
  # Without job control a background job is no group leader, so setsid
  # runs the script in place: its pid is the new group's id.
  setsid nice -n 10 "$root/scripts/windows-toolchain.sh" >"$toolchain_log" 2>&1 &
  toolchain_pid=$!
fi

# Line tables are all the debug information the tests need (file and line
# in a stack trace); full debug information takes a third longer to build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$jobs"
check_toolchain
# A filter that matches no test fails the run rather than passing it empty.
(cd "$build" && run_ctest --output-on-failure --no-tests=error -j"$jobs" "$@")

if [ $# -gt 0 ]; then
  echo "test.sh: filtered run, sanitizer, thread, fuzz and Windows stages skipped"
  exit 0
fi

check_toolchain
echo "== sanitizers: unit, fault, widget and end-to-end tests under ASan + UBSan (build-asan)"
# -O1, as the sanitizers' own documentation suggests: half the build time
# of -O2 with the same checks.
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=ON \
  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$asan_build" -j"$jobs" -- --quiet
check_toolchain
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
  run_ctest --output-on-failure -j"$jobs" -L 'unit|desktop|e2e' || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:"
    cat "$reports"/*
    status=1
  fi
  exit "$status"
)

check_toolchain
echo "== threads: the modules that share state between threads under ThreadSanitizer (build-tsan)"
# Only what the stage runs is built: the Qt-free modules' unit tests (name
# lookups, the connection pool, the scaler cache, the unopened-key map, the
# job counter, the data folder that log lines look up from any thread, the
# proxy resolver's look-ups and their waiters), the
# X11 capture session, and the fault tests (workers on their threads).
# -O1 and line tables only, as for the other sanitizers.
tsan_started=$SECONDS
tsan_targets=(platform_linux_tests platform_x11_tests proxy_resolver_tests base_tests config_tests api_tests fault_tests
  config_save_loop)
# The tests run on a libcurl built with ThreadSanitizer too (once per
# release, kept with the Windows libraries outside the clone): a
# connection shared by threads at once shows only inside it.
tsan_curl="$("$root/scripts/tsan-libcurl.sh" "$KELVANE_CACHE_DIR/tsan")"
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_TSAN=ON \
  -DCURL_LIBRARY_RELEASE="$tsan_curl" \
  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$tsan_build" -j"$jobs" --target "${tsan_targets[@]}" -- --quiet
(
  cd "$tsan_build"
  reports="$tsan_build/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/scripts/tsan.supp"
  status=0
  ctest --output-on-failure -j"$jobs" -R '^(platform_linux_tests|platform_x11_tests|proxy_resolver_tests|base_tests|config_tests|api_tests|fault_tests)' \
    || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "ThreadSanitizer reports:"
    cat "$reports"/*
    status=1
  fi
  exit "$status"
)
echo "test.sh: ThreadSanitizer stage took $((SECONDS - tsan_started)) s"

check_toolchain
echo "== fuzzing: a short run of each target (build-fuzz)"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j"$jobs" -- --quiet
(cd "$fuzz_build" && ctest --output-on-failure -j"$jobs")

echo "== Windows: the program cross-built, its tests and the zip under Wine (build-win64)"
toolchain_started=$SECONDS
if [ -n "$toolchain_pid" ]; then
  toolchain_status=0
  wait "$toolchain_pid" || toolchain_status=$?
  toolchain_pid=""
fi
check_toolchain
cat "$toolchain_log"
echo "test.sh: Windows libraries ready ($((SECONDS - toolchain_started)) s waited for them)"
win_build="${KELVANE_WIN_BUILD_DIR:-$root/build-win64}"
KELVANE_WIN_BUILD_DIR="$win_build" "$root/scripts/build-windows.sh"
(
  cd "$win_build"
  . "$root/tests/wine/wine-env.sh"
  wine_home="$win_build/wine/home"  # as wine/run.sh, the tests' emulator, sets it
  export WINEPREFIX="$win_build/wine/prefix"
  # One lasting Wine session for the unit tests, its output going nowhere.
  # Otherwise each test starts a wineserver and Wine's services, which
  # inherit ctest's output pipe and hold it for seconds after the test ends.
  HOME="$wine_home" wine_make_prefix
  HOME="$wine_home" wine_start_session
  status=0
  run_ctest --output-on-failure --no-tests=error -j"$jobs" -L wine || status=$?
  wine_end_session

  # The unit tests once more as a user whose profile folder has a Chinese
  # name: every path then lies outside the ANSI code page (Wine names the
  # profile after USER).
  export KELVANE_WINE_PREFIX="$win_build/wine/prefix-cn" USER="测试用户"
  export WINEPREFIX="$KELVANE_WINE_PREFIX"
  HOME="$wine_home" wine_make_prefix
  HOME="$wine_home" wine_start_session
  [ -d "$WINEPREFIX/drive_c/users/$USER" ] || { echo "test.sh: no profile folder named $USER"; status=1; }
  ctest --output-on-failure --no-tests=error -j"$jobs" -L wine-unit || status=$?
  wine_end_session
  exit "$status"
)
