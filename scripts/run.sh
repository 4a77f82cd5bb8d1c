#!/usr/bin/env bash
# Builds Kelvane (Release) and starts it. With a display it runs there;
# without one it starts a private virtual desktop (Xvfb, openbox, a tray,
# a compositor) and runs the program on it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_RELEASE_DIR:-$root/build-release}"

# Only what building and running need; the test command installs the rest.
"$root/scripts/install-deps.sh" --run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
  -DKELVANE_BUILD_BENCH=OFF -DKELVANE_WERROR=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvane
app="$build/bin/kelvane"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Kelvane runs in the notification area of $DISPLAY; quit from its tray menu (退出)."
  exec "$app"
fi

echo "No display found: a short demo on a virtual desktop."
exec "$root/scripts/with-desktop.sh" --tray --strut --compositor -- "$root/scripts/headless-demo.sh" "$app" "$build/kelvane-demo.png"
