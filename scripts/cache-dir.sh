#!/usr/bin/env bash
# Prints the folder that keeps what the test command builds once and reuses
# from one clone to the next: the Windows libraries (with the private apt
# lists their Debian sources are fetched with; the sources themselves are
# not kept) and the libcurl built with ThreadSanitizer.
#   $KELVANE_CACHE_DIR when set (CI keeps its own);
#   /var/cache/kelvane for root, the machine's cache;
#   ${XDG_CACHE_HOME:-$HOME/.cache}/kelvane for anyone else, a folder of
#   their own that needs no rights over /var and nobody else can write.
set -eu
if [ -n "${KELVANE_CACHE_DIR:-}" ]; then
  echo "$KELVANE_CACHE_DIR"
elif [ "$(id -u)" = 0 ]; then
  echo /var/cache/kelvane
else
  # A relative XDG_CACHE_HOME is invalid and ignored, as the XDG base
  # directory rules say.
  case "${XDG_CACHE_HOME:-}" in
    /*) echo "$XDG_CACHE_HOME/kelvane" ;;
    *) echo "${HOME:?HOME is not set}/.cache/kelvane" ;;
  esac
fi
