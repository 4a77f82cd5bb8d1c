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
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# The desktop the tests check against: a known size, root colour and pointer spot.
screen=1280x800
root_colour=123456
pointer=321,123

# ---- inside the desktop -------------------------------------------------
# with-desktop.sh calls this script again with --on-desktop.
if [ "${1:-}" = "--on-desktop" ]; then
  exe="$2"
  stop_wine() { "$wineserver" -k >/dev/null 2>&1; "$wineserver" -w >/dev/null 2>&1; }
  trap 'stop_wine; exit 143' TERM INT

  # Solid colour on the root: neither openbox nor Wine (no virtual desktop)
  # draws there, so a grab of the bare screen shows exactly this colour.
  xsetroot -solid "#$root_colour" || exit 90
  xdotool mousemove "${pointer%,*}" "${pointer#*,}" || exit 90

  # A fresh prefix is made once (about 7 s) and reused afterwards. Wine
  # makes every process per-monitor DPI aware by default; DpiScalingVer
  # turns that off, so processes start unaware as on Windows and the DPI
  # declaration has something to do.
  if [ ! -f "$WINEPREFIX/.kelvane-prefix-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v DpiScalingVer /t REG_DWORD /d 0x1018 /f >/dev/null 2>&1 || exit 90
    "$wineserver" -w
    touch "$WINEPREFIX/.kelvane-prefix-ready"
  fi

  "$wine" "$exe" --screen="$screen" --pointer="$pointer" --root="$root_colour" &
  test_pid=$!
  wait "$test_pid"
  rc=$?
  stop_wine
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
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$build/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"

stop_all() {
  # Should the desktop have gone down early, nothing of Wine outlives the run.
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
}
# A window manager: Wine waits for one to acknowledge every window it hides
# or destroys, about 2 s each without one.
"$root/scripts/with-desktop.sh" --wm --size "$screen" -- \
    "$here/run-wine-tests.sh" --on-desktop "$build/platform_win32_tests.exe" &
desktop=$!
trap 'kill -TERM "$desktop" 2>/dev/null; wait "$desktop"; stop_all; exit 143' TERM INT
wait "$desktop"
rc=$?
stop_all
exit "$rc"
