#!/usr/bin/env bash
# Runs one command on a private headless Wayland desktop and takes the
# desktop down again, whatever happens:
#   with-wayland-desktop.sh [--no-portal | --kwin | --gnome] -- command [args...]
# sway (headless, drawn without a GPU) with two outputs of known sizes and
# colours, side by side: HEADLESS-1 1280x720 at (0,0) in #c03030 and
# HEADLESS-2 800x600 at (1280,0) in #3060c0; Xwayland; a private session
# bus on which only what this script starts runs (no activation, so a
# stopped portal stays stopped); xdg-desktop-portal with its -wlr and -gtk
# backends (the Screenshot interface needs both), unless --no-portal.
# --kwin makes a KDE Plasma desk instead: kwin_wayland --virtual with one
# 1280x720 output and its Xwayland, xdg-desktop-portal with the KDE backend
# (its GlobalShortcuts, which kwin's own kglobalaccel carries out).
# --gnome makes a GNOME desk: gnome-shell --headless with one 1280x720
# virtual monitor in #c03030 (the background; the shell starts in its
# overview, the background framed in the middle) and its Xwayland,
# settings in a file of the desk's home, a second private
# bus as the system bus (the shell wants one), the permission store and
# xdg-desktop-portal with the GNOME backend (its Screenshot, which asks the
# shell). No permission is stored: a test stores it when it wants one.
# sway refuses root, and root may not connect to its Xwayland: everything,
# the command included, runs as a user who is not root: the caller, or for
# root the user 65534 (setpriv). That user's folders (home, TMPDIR) are in
# a new folder under $KELVANE_DESK_PARENT (else $TMPDIR or /tmp), and its
# runtime folder, which holds the sockets, in a new folder under /tmp (a
# socket's path has room for 107 bytes, less than a deep build folder
# takes); all owned by it, closed to others, and removed at the end.
# The command gets WAYLAND_DISPLAY, DISPLAY (Xwayland), XDG_RUNTIME_DIR,
# DBUS_SESSION_BUS_ADDRESS, HOME, TMPDIR, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=sway, SWAYSOCK, and KELVANE_DESK_OUTPUTS (each output
# as name:WxH+X+Y:#rrggbb, separated by blanks), plus the KELVANE_* and
# PYTHON* variables of the caller. Readiness is probed, not slept; every
# process is stopped by its id.
# Run by root, the desk gets a /tmp of its own in a private mount
# namespace (a user who is not root cannot mount, and sway refuses to run
# as the root of a user namespace): xdg-desktop-portal-wlr
# writes every screenshot to the fixed /tmp/out.png, and Xwayland its
# socket to /tmp/.X11-unix, which other desks of the same user would share.
# Exit status: the command's; 90 when the desktop could not be started; 77
# (a skip) when a program it needs is not installed.
set -u

if [ -z "${KELVANE_DESK_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ]; then
  ns=(unshare --mount --propagation private)
  if "${ns[@]}" mount -t tmpfs kelvane-desk-probe /tmp 2>/dev/null; then
    KELVANE_DESK_NAMESPACE=1 exec "${ns[@]}" "$0" "$@"
  fi
fi

portal=1 desk=sway
while [ $# -gt 0 ]; do
  case "$1" in
    --no-portal) portal=0 ;;
    --kwin) desk=kwin ;;
    --gnome) desk=gnome ;;
    --) shift; break ;;
    *) echo "with-wayland-desktop: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: with-wayland-desktop.sh [--no-portal | --kwin | --gnome] -- command [args...]" >&2; exit 2; }

portal_dir=/usr/libexec
kde_portal=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
needed=(Xwayland xdpyinfo dbus-daemon dbus-send setpriv)
if [ "$desk" = kwin ]; then
  needed+=(kwin_wayland "$kde_portal" "$portal_dir/xdg-desktop-portal")
elif [ "$desk" = gnome ]; then
  needed+=(gnome-shell pgrep "$portal_dir/xdg-desktop-portal" "$portal_dir/xdg-desktop-portal-gnome"
    "$portal_dir/xdg-permission-store")
else
  needed+=(sway swaybg swaymsg grim)
  [ "$portal" = 1 ] && needed+=(pipewire wireplumber "$portal_dir/xdg-desktop-portal"
    "$portal_dir/xdg-desktop-portal-wlr" "$portal_dir/xdg-desktop-portal-gtk")
fi
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "with-wayland-desktop: skipped: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  }
done

OUTPUTS="HEADLESS-1:1280x720+0+0:#c03030 HEADLESS-2:800x600+1280+0:#3060c0"
[ "$desk" = kwin ] && OUTPUTS="Virtual-0:1280x720+0+0:"
[ "$desk" = gnome ] && OUTPUTS="Meta-0:1280x720+0+0:#c03030"

pids=()
cleanup() {
  exec 2>/dev/null  # as for the command, below
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${run_dir:-}" ] && rm -rf "$run_dir"
  [ -n "${runtime:-}" ] && rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Nothing of the caller's /tmp is needed: a fresh one, in memory.
if [ -n "${KELVANE_DESK_NAMESPACE:-}" ]; then
  # With the X socket folder a system makes at boot (kwin will not make it).
  { mount -t tmpfs -o mode=1777 kelvane-desk-tmp /tmp && mkdir -m 1777 /tmp/.X11-unix; } || exit 90
fi
parent="${KELVANE_DESK_PARENT:-${TMPDIR:-/tmp}}"
mkdir -p "$parent" || exit 90
run_dir="$(mktemp -d "$parent/wayland-desk-XXXXXX")" || exit 90
if [ "$(id -u)" = 0 ]; then
  uid=65534 gid=65534
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
else
  uid="$(id -u)" gid="$(id -g)"
  as_user=()
fi
home="$run_dir/home" tmp="$run_dir/tmp"
mkdir -p "$home" "$tmp" || exit 90
runtime="$(mktemp -d /tmp/kelvane-desk-XXXXXX)" || exit 90
chmod 0700 "$run_dir" "$home" "$runtime" "$tmp"
[ "$(id -u)" = 0 ] && chown -R "$uid:$gid" "$run_dir" "$runtime"

bus="unix:path=$runtime/bus"
cat >"$run_dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>@LISTEN@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
system_bus="unix:path=$runtime/system_bus"
sed "s|@LISTEN@|$system_bus|" "$run_dir/bus.conf" >"$run_dir/system_bus.conf"
sed -i "s|@LISTEN@|$bus|" "$run_dir/bus.conf"

{
  for o in $OUTPUTS; do
    IFS=: read -r name geometry colour <<<"$o"
    size="${geometry%%+*}" position="${geometry#*+}"
    echo "output $name resolution $size position ${position/+/ } bg $colour solid_color"
  done
  echo "xwayland force"
  # sway's own environment, as its clients see it: the Wayland socket and
  # the display Xwayland took.
  echo "exec printf '%s\\n%s\\n' \"\$WAYLAND_DISPLAY\" \"\$DISPLAY\" >$run_dir/displays"
} >"$run_dir/sway.conf"
[ "$(id -u)" = 0 ] && chown "$uid:$gid" "$run_dir/bus.conf" "$run_dir/system_bus.conf" "$run_dir/sway.conf"

base_env=(HOME="$home" TMPDIR="$tmp" XDG_RUNTIME_DIR="$runtime" PATH="$PATH" LANG=C.UTF-8
  DBUS_SESSION_BUS_ADDRESS="$bus" XDG_SESSION_TYPE=wayland)
if [ "$desk" = kwin ]; then
  base_env+=(XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true)
elif [ "$desk" = gnome ]; then
  base_env+=(XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile DBUS_SYSTEM_BUS_ADDRESS="$system_bus")
  # Settings from a file in the desk's home, read by every program of the
  # desk alike: no wallpaper, the background in the output's colour.
  IFS=: read -r _ _ colour <<<"$OUTPUTS"
  mkdir -p "$home/.config/glib-2.0/settings" || exit 90
  cat >"$home/.config/glib-2.0/settings/keyfile" <<EOF
[org/gnome/desktop/background]
picture-uri=''
picture-uri-dark=''
color-shading-type='solid'
primary-color='$colour'
EOF
  [ "$(id -u)" = 0 ] && chown -R "$uid:$gid" "$home/.config"
else
  base_env+=(XDG_CURRENT_DESKTOP=sway)
fi
# Starts "$@" in the background as the desk's user, in the given environment.
start_as_user() {
  "${as_user[@]}" env -i "${base_env[@]}" "${extra_env[@]}" "$@" >>"$run_dir/desk.log" 2>&1 &
  pids+=($!)
}

. "$(dirname "$0")/wait-for.sh"
failed() {
  echo "with-wayland-desktop: $1" >&2
  tail -n 30 "$run_dir/desk.log" >&2
  exit 90
}
as_user_run() { "${as_user[@]}" env -i "${base_env[@]}" "${extra_env[@]}" "$@"; }

extra_env=()
start_as_user dbus-daemon --config-file="$run_dir/bus.conf" --nofork --nopidfile
wait_for 100 as_user_run dbus-send --session --dest=org.freedesktop.DBus / org.freedesktop.DBus.Peer.Ping ||
  failed "the session bus did not start"

has_owner() {
  as_user_run dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
displays_known() { [ "$(wc -l <"$run_dir/displays" 2>/dev/null)" = 2 ]; }

if [ "$desk" = kwin ]; then
  # Debian's kwin_wayland carries a file capability that some sandboxes
  # refuse to run; a plain copy runs anywhere (it only raises a limit).
  cp /usr/bin/kwin_wayland "$run_dir/kwin_wayland" && chmod 0755 "$run_dir/kwin_wayland" || exit 90
  # kwin starts its last argument once Xwayland is up, in its own
  # environment: that names the sockets.
  start_as_user "$run_dir/kwin_wayland" --virtual --xwayland --width 1280 --height 720 \
    --socket wayland-kelvane --no-lockscreen \
    "sh -c 'printf \"%s\\n%s\\n\" \"\$WAYLAND_DISPLAY\" \"\$DISPLAY\" >$run_dir/displays'"
  wait_for 300 displays_known || failed "kwin_wayland did not start"
  wayland_display="$(sed -n 1p "$run_dir/displays")" x_display="$(sed -n 2p "$run_dir/displays")"
  extra_env=(WAYLAND_DISPLAY="$wayland_display" DISPLAY="$x_display")
  wait_for 200 as_user_run xdpyinfo || failed "Xwayland does not answer on $x_display"
  wait_for 200 has_owner org.kde.kglobalaccel || failed "kwin runs without kglobalaccel"
  extra_env+=(QT_QPA_PLATFORM=wayland)
  start_as_user "$kde_portal"
  wait_for 200 has_owner org.freedesktop.impl.portal.desktop.kde || failed "xdg-desktop-portal-kde did not start"
  unset 'extra_env[${#extra_env[@]}-1]'
  start_as_user "$portal_dir/xdg-desktop-portal" -r
  shortcuts_offered() {
    as_user_run dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
      /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.portal.GlobalShortcuts string:version | grep -q uint32
  }
  wait_for 200 shortcuts_offered || failed "xdg-desktop-portal offers no GlobalShortcuts"
  portal=0  # the sway portals below are not this desk's
elif [ "$desk" = gnome ]; then
  start_as_user dbus-daemon --config-file="$run_dir/system_bus.conf" --nofork --nopidfile
  wait_for 100 as_user_run dbus-send --bus="$system_bus" --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.Peer.Ping || failed "the system bus did not start"
  start_as_user gnome-shell --headless --wayland --virtual-monitor 1280x720 --wayland-display wayland-kelvane
  shell_pid=${pids[-1]}
  # The shell starts Xwayland itself; its command line names the display
  # and the authority file its clients need.
  x_display_of_shell() {
    local xwayland args
    xwayland="$(pgrep -P "$shell_pid" -x Xwayland | head -n1)" || return 1
    args="$(ps -o args= -p "$xwayland")"
    x_display="$(awk '{ print $2 }' <<<"$args")"
    x_authority="$(sed -n 's/.* -auth \([^ ]*\).*/\1/p' <<<"$args")"
    [ -n "$x_display" ] && [ -n "$x_authority" ]
  }
  wait_for 300 test -S "$runtime/wayland-kelvane" || failed "gnome-shell did not start"
  wait_for 300 x_display_of_shell || failed "gnome-shell runs without Xwayland"
  extra_env=(WAYLAND_DISPLAY=wayland-kelvane DISPLAY="$x_display" XAUTHORITY="$x_authority")
  wait_for 200 as_user_run xdpyinfo || failed "Xwayland does not answer on $x_display"
  wait_for 300 has_owner org.gnome.Shell.Screenshot || failed "gnome-shell offers no org.gnome.Shell.Screenshot"
  start_as_user "$portal_dir/xdg-permission-store" --replace
  wait_for 200 has_owner org.freedesktop.impl.portal.PermissionStore || failed "xdg-permission-store did not start"
  extra_env+=(GDK_BACKEND=wayland)
  start_as_user "$portal_dir/xdg-desktop-portal-gnome" --replace
  wait_for 200 has_owner org.freedesktop.impl.portal.desktop.gnome || failed "xdg-desktop-portal-gnome did not start"
  unset 'extra_env[${#extra_env[@]}-1]'
  start_as_user "$portal_dir/xdg-desktop-portal" -r
  portal=gnome  # waited for below, as on sway
else
extra_env=(WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=2)
start_as_user sway --config "$run_dir/sway.conf"
wait_for 200 displays_known || failed "sway did not start"
wayland_display="$(sed -n 1p "$run_dir/displays")" x_display="$(sed -n 2p "$run_dir/displays")"
swaysock="$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n1)"
[ -n "$x_display" ] && [ -n "$swaysock" ] || failed "sway runs without Xwayland or its socket"
extra_env=(WAYLAND_DISPLAY="$wayland_display" DISPLAY="$x_display" SWAYSOCK="$swaysock")
wait_for 200 as_user_run xdpyinfo || failed "Xwayland does not answer on $x_display"

# Each output shows its colour: the last pixel of a grab of it (PPM, RGB).
shows_colour() {
  local name=$1 colour=$2
  [ "$(as_user_run grim -t ppm -o "$name" - | tail -c 3 | od -An -tx1 | tr -d ' \n')" = "${colour#\#}" ]
}
for o in $OUTPUTS; do
  IFS=: read -r name geometry colour <<<"$o"
  wait_for 200 shows_colour "$name" "$colour" || failed "output $name does not show $colour"
done
fi

if [ "$portal" = 1 ]; then
  start_as_user pipewire
  start_as_user wireplumber
  extra_env+=(GDK_BACKEND=wayland)
  start_as_user "$portal_dir/xdg-desktop-portal-gtk" -r
  wait_for 200 has_owner org.freedesktop.impl.portal.desktop.gtk || failed "xdg-desktop-portal-gtk did not start"
  start_as_user "$portal_dir/xdg-desktop-portal-wlr"
  wait_for 200 has_owner org.freedesktop.impl.portal.desktop.wlr || failed "xdg-desktop-portal-wlr did not start"
  start_as_user "$portal_dir/xdg-desktop-portal" -r
fi
screenshot_offered() {
  as_user_run dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Introspectable.Introspect |
    grep -q 'org.freedesktop.portal.Screenshot'
}
if [ "$portal" != 0 ]; then
  wait_for 200 screenshot_offered || failed "xdg-desktop-portal offers no Screenshot"
fi

# The command: as the desk's user, with the caller's test variables. The
# sanitizers' reports go to a folder that user may write, and are copied
# to the caller's log_path folder afterwards.
command_env=(KELVANE_DESK_OUTPUTS="$OUTPUTS")
while IFS= read -r var; do command_env+=("$var"); done < <(env | grep -E '^(KELVANE_|PYTHON)')
reports="$run_dir/sanitizer-reports"
report_dirs=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  value="${!name:-}"
  [ -n "$value" ] || continue
  if [[ "$value" =~ (^|:)log_path=([^:]*) ]]; then
    log_path="${BASH_REMATCH[2]}"
    report_dirs+=("$(dirname "$log_path")")
    mkdir -p "$reports" && chmod 0700 "$reports"
    [ "$(id -u)" = 0 ] && chown "$uid:$gid" "$reports"
    value="${value/log_path=$log_path/log_path=$reports/$(basename "$log_path")}"
  fi
  command_env+=("$name=$value")
done
# The script's own stderr is quiet meanwhile: bash would report there how
# a desk program ended (the KDE portal of a headless kwin crashes on a
# Screenshot request); the command keeps the caller's.
exec 3>&2 2>/dev/null
"${as_user[@]}" env -i "${base_env[@]}" "${extra_env[@]}" "${command_env[@]}" "$@" 2>&3
status=$?
exec 2>&3 3>&-
if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  cp "$reports"/* "${report_dirs[0]}"/ 2>/dev/null || cat "$reports"/* >&2
fi
exit "$status"
