#!/usr/bin/env bash
# Question latency, from just before the key press to the request received
# by the HTTPS fake provider: Kelvane against the scripting reference (Pillow
# grab, Lanczos, JPEG 85, urllib) and against the floor (the work alone),
# side by side on a private 3840×2160 virtual desktop. Builds nothing; a
# build configured with -DKELVANE_ROAD_MARKS=ON adds the table of where a
# question's time goes.
#   bench/compare_latency.sh [BUILD_DIR] [STARTS] [LATER_QUESTIONS]   (default: <repo>/build, 3, 9)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
for f in bin/kelvane bench/floor_bench; do
  [ -x "$build/$f" ] || { echo "compare_latency: $build/$f not built" >&2; exit 1; }
done
export KELVANE_APP="$build/bin/kelvane"
export KELVANE_FAKE_PROVIDER="$here/../tests/fake_provider/fake_provider.py"
exec "$here/../scripts/with-desktop.sh" --size 3840x2160 --wm --tray -- \
  /usr/bin/python3 "$here/latency_bench.py" "${2:-3}" "${3:-9}" "$build/bench/floor_bench"
