#!/usr/bin/env bash
# Builds Kelvane and runs every test through CTest. Installs what is missing
# first, and starts and stops every helper process (virtual desktops, fake
# providers, Wine) itself.
#   scripts/test.sh [extra ctest arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
