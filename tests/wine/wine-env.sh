# shellcheck shell=bash
# Sourced by the scripts that run Wine for the tests (wine-run.sh,
# tests/win32/run-wine-tests.sh, scripts/test.sh); the Python tests use
# wine_prefix.py, which these functions call, so both sides make prefixes
# and sessions alike. Defines:
#   $wine, $wineserver       the Wine programs (from wine.env)
#   WINEDEBUG, WINEDLLOVERRIDES, exported
#   wine_home DIR            HOME and the XDG folders below DIR, exported, so
#                            that Wine writes nothing into the user's home
#   wine_make_prefix [--dpi-unaware]
#                            makes $WINEPREFIX once (a ready mark, a lock)
#   wine_start_session       a lasting wineserver with Wine's services up
#   wine_end_session         every Wine process of $WINEPREFIX ended, the
#                            server gone; each step has its own time-out
kelvane_wine_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=wine.env
. "$kelvane_wine_dir/wine.env"
export WINEDEBUG WINEDLLOVERRIDES
# For the scripts that source this file.
# shellcheck disable=SC2034
wine="$KELVANE_WINE"
# shellcheck disable=SC2034
wineserver="$KELVANE_WINESERVER"

wine_home() {
  export HOME="$1"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  mkdir -p "$HOME"
}

wine_make_prefix() { /usr/bin/python3 "$kelvane_wine_dir/wine_prefix.py" make "$@"; }
wine_start_session() { /usr/bin/python3 "$kelvane_wine_dir/wine_prefix.py" start-session; }
wine_end_session() { /usr/bin/python3 "$kelvane_wine_dir/wine_prefix.py" end-session; }
