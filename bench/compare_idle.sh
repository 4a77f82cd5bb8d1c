#!/usr/bin/env bash
# Idle cost, Kelvane against a bare Qt tray program started beside it, on a
# private 3840×2160 virtual desktop: resident memory at start and after 10
# questions to the HTTPS fake provider, wake-ups over 20 idle seconds.
# Builds nothing.
#   bench/compare_idle.sh [BUILD_DIR]   (default: <repo>/build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
for f in bin/kelvane bench/bare_tray; do
  [ -x "$build/$f" ] || { echo "compare_idle: $build/$f not built" >&2; exit 1; }
done
export KELVANE_APP="$build/bin/kelvane"
export KELVANE_FAKE_PROVIDER="$here/../tests/fake_provider/fake_provider.py"
exec "$here/../scripts/with-desktop.sh" --size 3840x2160 --wm --tray -- \
  /usr/bin/python3 "$here/idle_bench.py" "$build/bench/bare_tray"
