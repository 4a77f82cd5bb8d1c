#!/usr/bin/env bash
# Times a whole-monitor capture, ours against QScreen::grabWindow, on a
# private 3840×2160 virtual display. Builds nothing.
#   bench/compare_capture.sh [BUILD_DIR] [ROUNDS]   (default: <repo>/build, 15)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bench/capture_bench"
[ -x "$bench" ] || { echo "compare_capture: $bench not built" >&2; exit 1; }
exec "$here/../scripts/with-desktop.sh" --size 3840x2160 -- "$bench" "${2:-15}"
