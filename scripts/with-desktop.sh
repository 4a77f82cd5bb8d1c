#!/usr/bin/env bash
# Runs one command on a private virtual desktop and takes the desktop down
# again, whatever happens:
#   with-desktop.sh [--wm] [--tray [--strut]] [--compositor] [--size WxH]
#                   [--xorg-dummy [--left WxH]] -- command [args...]
# --wm starts openbox, --tray a system tray (trayer; implies --wm),
# --strut reserves the tray's strip of the screen as a taskbar does, so the
# work area ends above it (the tests' desktops go without: their expected
# places are reckoned on the whole screen),
# --compositor xcompmgr (real translucency), --size the (primary) screen.
# --xorg-dummy runs Xorg with its dummy video driver instead of Xvfb: a
# server with real RandR outputs, which Xvfb lacks. The dummy driver needs no
# console, so any user can start it where Xorg is not wrapped; where only
# root may start Xorg (a setuid wrapper that lets only console users in),
# the run is skipped for other users, saying why. --left WxH then adds a
# second monitor of that size left of the primary one, so the desktop
# reaches into negative coordinates where a program puts the primary monitor
# at the origin (Windows, Wine). Readiness is probed, not slept.
# Exit status: the command's, 90 when the desktop could not be started, or
# 77 (a skip, for CTest's SKIP_RETURN_CODE) when Xorg would not start for a
# user who is not root.
set -u

want_wm=0 want_tray=0 want_strut=0 want_comp=0 size=1920x1080 xorg=0 left=""
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) want_wm=1 ;;
    --tray) want_tray=1; want_wm=1 ;;
    --strut) want_strut=1 ;;
    --compositor) want_comp=1 ;;
    --size) shift; size="$1" ;;
    --xorg-dummy) xorg=1 ;;
    --left) shift; left="$1" ;;
    --) shift; break ;;
    *) echo "with-desktop: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: with-desktop.sh [options] -- command [args...]" >&2; exit 2; }
for s in "$size" $left; do
  [[ "$s" =~ ^[0-9]+x[0-9]+$ ]] || { echo "with-desktop: not a size: $s" >&2; exit 2; }
done
[ -z "$left" ] || [ "$xorg" = 1 ] || { echo "with-desktop: --left needs --xorg-dummy" >&2; exit 2; }
[ "$want_strut" = 0 ] || [ "$want_tray" = 1 ] || { echo "with-desktop: --strut needs --tray" >&2; exit 2; }

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${lock:-}" ] && rm -f "$lock"
  rm -rf "$run_dir"
}
# Everything of this run (the display number, Xorg's configuration and
# log, the tray probe) lives in a folder that mktemp makes afresh, owned by
# this user and closed to others: nothing another user prepared under a
# known name is ever run or read.
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/with-desktop-XXXXXX")" || exit 90
trap cleanup EXIT
trap 'exit 143' TERM INT

. "$(dirname "$0")/wait-for.sh"

# A modeline of the given size at 30 Hz: timings the dummy driver accepts,
# with a pixel clock under its limit even at 3840x2160.
modeline() {
  local w=${1%x*} h=${1#*x}
  local clock
  clock=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.2f", (w + 160) * (h + 40) * 30 / 1e6 }')
  echo "Modeline \"$1\" $clock $w $((w + 48)) $((w + 80)) $((w + 160)) $h $((h + 3)) $((h + 8)) $((h + 40)) +hsync +vsync"
}

# The server picks a free display number itself and writes it to the given
# file descriptor once it accepts connections, so two runs never race for one.
display_file="$run_dir/display"
: >"$display_file"
if [ "$xorg" = 1 ]; then
  # A configuration of our own: no input hot-plugging (xdotool's XTEST
  # devices are enough) and an empty snippet folder, so nothing of the
  # machine's X setup applies. The log stays beside it.
  xorg_dir="$run_dir/xorg"
  mkdir -p "$xorg_dir/conf.d"
  {
    printf '%s\n' 'Section "ServerFlags"' '  Option "AutoAddDevices" "false"' \
      '  Option "AutoEnableDevices" "false"' '  Option "DontVTSwitch" "true"' 'EndSection'
    printf '%s\n' 'Section "Device"' '  Identifier "dummy"' '  Driver "dummy"' '  VideoRam 262144' 'EndSection'
    printf '%s\n' 'Section "Monitor"' '  Identifier "monitor"' '  HorizSync 5.0-1000.0' '  VertRefresh 5.0-200.0' '  Option "ReducedBlanking" "true"'
    modeline "$size"
    [ -z "$left" ] || modeline "$left"
    printf '%s\n' 'EndSection'
    printf '%s\n' 'Section "Screen"' '  Identifier "screen"' '  Device "dummy"' '  Monitor "monitor"' \
      '  DefaultDepth 24' '  SubSection "Display"' '    Depth 24' "    Modes \"$size\"" '  EndSubSection' 'EndSection'
  } >"$xorg_dir/xorg.conf"
  Xorg -displayfd 3 -config "$xorg_dir/xorg.conf" -configdir "$xorg_dir/conf.d" -noreset -nolisten tcp \
    -logfile "$xorg_dir/Xorg.log" 3>"$display_file" >"$xorg_dir/Xorg.out" 2>&1 &
else
  Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
fi
xpid=$!
pids+=("$xpid")
server_failed() {
  echo "with-desktop: $1" >&2
  # Xorg's own log, or what it said before it had one.
  [ -n "${xorg_dir:-}" ] && { tail -n 20 "$xorg_dir/Xorg.log" 2>/dev/null || tail -n 20 "$xorg_dir/Xorg.out"; } >&2
  exit 90
}
# Where Xorg is only for root, a user who is not root skips what needs it;
# for root a server that does not start is a failure.
xorg_refused() {
  [ "$xorg" = 1 ] && [ "$(id -u)" != 0 ] || return 0
  echo "with-desktop: skipped: Xorg with the dummy driver would not start for $(id -un)" \
    "($1); here it may be for root only" >&2
  tail -n 5 "$xorg_dir/Xorg.out" >&2
  exit 77
}
display_written() { [ -n "$(sed -n '1{/^[0-9][0-9]*$/p}' "$display_file")" ]; }
# A server that ends before it names its display will not start.
written_or_gone() { display_written || ! kill -0 "$xpid" 2>/dev/null; }
if ! wait_for 100 written_or_gone || ! display_written; then
  xorg_refused "it did not start"
  server_failed "the X server did not start"
fi
n="$(head -n1 "$display_file")"
lock="/tmp/.X$n-lock"
if ! wait_for 100 xdpyinfo -display ":$n"; then
  xorg_refused "it does not answer"
  server_failed "the X server does not answer"
fi
export DISPLAY=":$n"
# A private X11 session, whatever session this one was started from.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE

if [ -n "$left" ]; then
  # The dummy driver offers the outputs DUMMY0 to DUMMY15; only the first is on.
  { xrandr --addmode DUMMY1 "$left" &&
    xrandr --output DUMMY1 --mode "$left" --left-of DUMMY0 --output DUMMY0 --primary; } >/dev/null 2>&1 ||
    server_failed "cannot add the monitor on the left"
  two_monitors() { [ "$(xrandr --listmonitors | sed -n '1s/^Monitors: //p')" = 2 ]; }
  wait_for 50 two_monitors || server_failed "the monitor on the left did not appear"
fi

root_has() { xprop -root "$1" 2>/dev/null | grep -q 'window id'; }

# The tray is ready once someone owns the tray selection; a tiny probe,
# built into this run's own folder (a fraction of a second), tells.
owner_probe="$run_dir/selection-owner"
build_probe() { cc -O1 -o "$owner_probe" "$(dirname "$0")/tools/selection-owner.c" -lxcb; }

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
  strut=false
  [ "$want_strut" = 1 ] && strut=true
  start_tray() {
    trayer --edge bottom --align right --widthtype pixel --width 96 --height 24 --SetDockType true \
      --SetPartialStrut "$strut" --transparent false >/dev/null 2>&1 &
    tray_pid=$!
    pids+=("$tray_pid")
    wait_for 100 "$owner_probe" _NET_SYSTEM_TRAY_S0 || { echo "with-desktop: tray did not start" >&2; exit 90; }
  }
  # The window manager takes the strut into its work area; a program started
  # before that would be placed on the whole screen.
  work_area_below_tray() {
    local height=${size#*x}
    xprop -root _NET_WORKAREA | grep -qE "= 0, 0, [0-9]+, $((height - 24))(,|$)"
  }
  build_probe || { echo "with-desktop: cannot build the tray probe" >&2; exit 90; }
  start_tray
  if [ "$want_strut" = 1 ]; then
    # Now and then openbox never takes the strut of a panel mapped while it
    # starts (the panel has it, the work area stays the whole screen, and
    # writing the strut again changes nothing); a panel started afresh is
    # taken at once.
    tries=3
    until wait_for 50 work_area_below_tray; do
      tries=$((tries - 1))
      [ "$tries" -gt 0 ] || { echo "with-desktop: the tray's strut did not reach the work area" >&2; exit 90; }
      kill "$tray_pid" 2>/dev/null
      wait "$tray_pid" 2>/dev/null
      start_tray
    done
  fi
fi

"$@" &
cmd=$!
pids+=("$cmd")
wait "$cmd"
rc=$?
exit "$rc"
