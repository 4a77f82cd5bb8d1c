#!/usr/bin/env bash
# Runs a Windows test program under Wine: CMake's cross-compiling emulator
# for the Windows build, so ctest lists and runs the tests as usual.
#   wine-run.sh PROGRAM.exe [arguments]
# The prefix ($WINEPREFIX) is made on first use, once, even when several
# tests start together. With KELVANE_WINE_FAKE_PROVIDER set (the path of
# fake_provider.py), a fresh fake provider runs on 127.0.0.1 for the
# program, which finds it through KELVANE_FAKE_PROVIDER_URL.
# KELVANE_WINE_DLL_DIRS: Unix folders (separated by ':') where the program's
# DLLs lie (Qt, the C/C++ runtime); they go on Wine's search path.
set -u
. "$(dirname "$0")/wine-env.sh"
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
: "${HOME:?}"
if [ -n "${KELVANE_WINE_DLL_DIRS:-}" ]; then
  WINEPATH=""
  IFS=: read -r -a dll_dirs <<<"$KELVANE_WINE_DLL_DIRS"
  for d in "${dll_dirs[@]}"; do WINEPATH+="Z:${d//\//\\};"; done
  export WINEPATH
fi

wine_make_prefix || { echo "wine-run: the Wine prefix could not be made" >&2; exit 1; }

provider_pid=""
if [ -n "${KELVANE_WINE_FAKE_PROVIDER:-}" ]; then
  # Its stdin is a pipe held here: the server ends when this script does.
  coproc PROVIDER { exec /usr/bin/python3 "$KELVANE_WINE_FAKE_PROVIDER" serve; }
  provider_pid=$PROVIDER_PID
  read -r -t 30 word port <&"${PROVIDER[0]}" || { echo "wine-run: fake provider did not start" >&2; exit 1; }
  [ "$word" = PORT ] || { echo "wine-run: fake provider said: $word $port" >&2; exit 1; }
  export KELVANE_FAKE_PROVIDER_URL="http://127.0.0.1:$port"
fi

# The program's output is held until it ends, to tell whether it wrote
# anything at all.
out_dir="$(mktemp -d)" || exit 1
trap 'rm -rf "$out_dir"' EXIT
run_program() {
  # shellcheck disable=SC2154  # $wine comes from wine-env.sh
  "$wine" "$@" >"$out_dir/out" 2>"$out_dir/err"
  status=$?
  cat "$out_dir/out"
  cat "$out_dir/err" >&2
}
run_program "$@"
# Under load, about one start in three hundred ended at once with status 1
# and not a line written, in a prefix whose user name is not ASCII; the
# same program then ran normally. A test program writes before its first
# test, so such a run tested nothing: it runs once more, and says so. A
# program that fails that way every time still fails.
if [ "$status" -ne 0 ] && [ ! -s "$out_dir/out" ] && [ ! -s "$out_dir/err" ]; then
  echo "wine-run: $(basename "$1") ended with status $status before writing anything; running it once more" >&2
  run_program "$@"
fi
# Wine's own messages are off (WINEDEBUG): a program that Wine could not
# start, or that died before writing a line, would otherwise fail silently.
[ "$status" -eq 0 ] || echo "wine-run: $(basename "$1") ended with status $status" >&2
if [ -n "$provider_pid" ]; then
  eval "exec ${PROVIDER[1]}>&-"
  wait "$provider_pid" 2>/dev/null
fi
exit "$status"
