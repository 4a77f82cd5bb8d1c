#!/usr/bin/env bash
# Question latency, hotkey -> request received by the HTTPS fake provider,
# Kelvane against the scripting reference (Pillow grab, Lanczos, JPEG 85,
# urllib), side by side on a private 3840×2160 virtual desktop. Builds nothing.
#   bench/compare_latency.sh [BUILD_DIR] [STARTS] [LATER_QUESTIONS]   (default: <repo>/build, 3, 9)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
[ -x "$build/bin/kelvane" ] || { echo "compare_latency: $build/bin/kelvane not built" >&2; exit 1; }
export KELVANE_APP="$build/bin/kelvane"
export KELVANE_FAKE_PROVIDER="$here/../tests/fake_provider/fake_provider.py"
exec "$here/../scripts/with-desktop.sh" --size 3840x2160 --wm --tray -- \
  /usr/bin/python3 "$here/latency_bench.py" "${2:-3}" "${3:-9}"
