#!/usr/bin/env bash
# Builds the Win32 platform-layer tests with MinGW-w64 and runs them under
# Wine on a private virtual desktop:
#   run-wine-tests.sh <build-folder>
# Everything goes to <build-folder>/win32 (build, Wine prefix, a home folder
# for Wine). Exit status: the test program's (90: no desktop, 91: missing
# tools or a failed build). No process of the run outlives it.
set -u

[ $# -ge 1 ] || { echo "usage: run-wine-tests.sh <build-folder>" >&2; exit 2; }

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/tests/wine/wine-env.sh"

# The desktop the tests check against: a known size, root colour and pointer spot.
screen=1280x800
root_colour=123456
pointer=321,123

# ---- inside the desktop -------------------------------------------------
# with-desktop.sh calls this script again with --on-desktop.
if [ "${1:-}" = "--on-desktop" ]; then
  exe="$2"
  trap 'wine_end_session; exit 143' TERM INT

  # Solid colour on the root: neither openbox nor Wine (no virtual desktop)
  # draws there, so a grab of the bare screen shows exactly this colour.
  xsetroot -solid "#$root_colour" || exit 90
  xdotool mousemove "${pointer%,*}" "${pointer#*,}" || exit 90

  # A fresh prefix is made once (about 7 s) and reused afterwards. Its
  # processes start DPI unaware, as on Windows, so that the DPI
  # declaration has something to do.
  wine_make_prefix --dpi-unaware || exit 90

  "$wine" "$exe" --screen="$screen" --pointer="$pointer" --root="$root_colour" &
  test_pid=$!
  wait "$test_pid"
  rc=$?
  wine_end_session
  exit "$rc"
fi

# ---- build --------------------------------------------------------------
missing=()
for tool in "$wine" "$wineserver" x86_64-w64-mingw32-g++-posix cmake Xvfb openbox xsetroot xdotool; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || { echo "run-wine-tests: missing ${missing[*]}" >&2; exit 91; }

build="$(mkdir -p "$1" && cd "$1" && pwd)/win32"
generator=()
# Ninja when there is one; an existing build folder keeps its generator.
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$here" -B "$build" "${generator[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null || exit 91
cmake --build "$build" -j2 || exit 91

# ---- run ----------------------------------------------------------------
# Wine keeps to the build folder: its prefix, and a home of its own so that
# nothing lands in the user's real home.
export WINEPREFIX="$build/wineprefix"
wine_home "$build/home"

# A window manager: Wine waits for one to acknowledge every window it hides
# or destroys, about 2 s each without one.
"$root/scripts/with-desktop.sh" --wm --size "$screen" -- \
    "$here/run-wine-tests.sh" --on-desktop "$build/platform_win32_tests.exe" &
desktop=$!
# Should the desktop have gone down early, nothing of Wine outlives the run.
trap 'kill -TERM "$desktop" 2>/dev/null; wait "$desktop"; wine_end_session; exit 143' TERM INT
wait "$desktop"
rc=$?
wine_end_session
exit "$rc"
