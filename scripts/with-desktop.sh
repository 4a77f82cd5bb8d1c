#!/usr/bin/env bash
# Runs one command on a private virtual desktop and takes the desktop down
# again, whatever happens:
#   with-desktop.sh [--wm] [--tray] [--compositor] [--size WxH] -- command [args...]
# --wm starts openbox, --tray a system tray (trayer; implies --wm),
# --compositor xcompmgr (real translucency). Readiness is probed, not slept.
# Exit status: the command's, or 90 when the desktop could not be started.
set -u

want_wm=0 want_tray=0 want_comp=0 size=1920x1080x24
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) want_wm=1 ;;
    --tray) want_tray=1; want_wm=1 ;;
    --compositor) want_comp=1 ;;
    --size) shift; size="$1x24" ;;
    --) shift; break ;;
    *) echo "with-desktop: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: with-desktop.sh [options] -- command [args...]" >&2; exit 2; }

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${lock:-}" ] && rm -f "$lock"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Wait up to $1 tenths of a second for "$2..." to succeed.
wait_for() {
  local tries=$1; shift
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1; tries=$((tries - 1))
  done
  return 1
}

# Xvfb picks a free display number itself and writes it to the given file
# descriptor once it accepts connections, so two runs never race for one.
display_file="$(mktemp "${TMPDIR:-/tmp}/with-desktop-XXXXXX")"
Xvfb -displayfd 3 -screen 0 "$size" -noreset -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xpid=$!
pids+=("$xpid")
display_written() { [ -n "$(sed -n '1{/^[0-9][0-9]*$/p}' "$display_file")" ]; }
wait_for 100 display_written || { rm -f "$display_file"; echo "with-desktop: Xvfb did not start" >&2; exit 90; }
n="$(head -n1 "$display_file")"
rm -f "$display_file"
lock="/tmp/.X$n-lock"
wait_for 100 xdpyinfo -display ":$n" || { echo "with-desktop: Xvfb does not answer" >&2; exit 90; }
export DISPLAY=":$n"
unset WAYLAND_DISPLAY

root_has() { xprop -root "$1" 2>/dev/null | grep -q 'window id'; }

# The tray is ready once someone owns the tray selection; a tiny probe tells.
probe_dir="${XDG_CACHE_HOME:-${TMPDIR:-/tmp}}/kelvane-tools-$(id -u)"
owner_probe="$probe_dir/selection-owner"
ensure_probe() {
  local src; src="$(dirname "$0")/tools/selection-owner.c"
  [ -x "$owner_probe" ] && [ "$owner_probe" -nt "$src" ] && return 0
  mkdir -p "$probe_dir" && cc -O1 -o "$owner_probe.$$" "$src" -lxcb && mv -f "$owner_probe.$$" "$owner_probe"
}

if [ "$want_comp" = 1 ]; then
  xcompmgr >/dev/null 2>&1 &
  pids+=("$!")
fi
if [ "$want_wm" = 1 ]; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=("$!")
  wait_for 100 root_has _NET_SUPPORTING_WM_CHECK || { echo "with-desktop: openbox did not start" >&2; exit 90; }
fi
if [ "$want_tray" = 1 ]; then
  # A panel of fixed width: one that grows as icons dock moves its windows
  # under Wine's feet, and Wine then sometimes keeps the old size and sends
  # clicks on a docked icon to the panel instead.
  trayer --edge bottom --align right --widthtype pixel --width 96 --height 24 --SetDockType true \
    --transparent false >/dev/null 2>&1 &
  pids+=("$!")
  ensure_probe || { echo "with-desktop: cannot build the tray probe" >&2; exit 90; }
  wait_for 100 "$owner_probe" _NET_SYSTEM_TRAY_S0 || { echo "with-desktop: tray did not start" >&2; exit 90; }
fi

"$@" &
cmd=$!
pids+=("$cmd")
wait "$cmd"
rc=$?
exit "$rc"
