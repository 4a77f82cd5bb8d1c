#!/usr/bin/env bash
# A short demo on the virtual desktop that with-desktop.sh prepared: a local
# demo provider on 127.0.0.1 that answers, a question on the screen, Kelvane
# with a throw-away data folder pointing at that provider, the real hotkey
# pressed, and a screenshot of the desktop with the answer box.
#   headless-demo.sh <kelvane executable> [screenshot.png]
# The screenshot goes by default into the build folder above the executable
# (build-release/bin/kelvane: build-release/kelvane-demo.png), which git
# ignores, so a demo leaves nothing new in the clone.
set -u
app="$1"
shot="$(realpath -m "${2:-$(dirname "$app")/../kelvane-demo.png}")"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo-XXXXXX")"
pids=()
provider_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  exec 3>&- 2>/dev/null  # the provider ends when its stdin closes
  [ -n "$provider_pid" ] && wait "$provider_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

wait_for() {  # tenths of a second, then a command
  local tries=$1; shift
  while [ "$tries" -gt 0 ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; tries=$((tries - 1)); done
  return 1
}

# The demo provider: answers every question with one fixed text.
mkfifo "$work/provider-stdin"
/usr/bin/python3 "$root/tests/fake_provider/fake_provider.py" serve --port-file "$work/port" \
  --lifetime 300 <"$work/provider-stdin" >/dev/null &
provider_pid=$!
exec 3>"$work/provider-stdin"   # the provider lives as long as this pipe is open
wait_for 100 test -s "$work/port" || { echo "demo: the provider did not start" >&2; exit 1; }
port="$(cat "$work/port")"
curl -s -X POST "http://127.0.0.1:$port/__rules" -H 'Content-Type: application/json' \
  -d '{"answer": "B（2）：演示服务的回答"}' >/dev/null

# Kelvane's data folder, with every provider pointing at the demo provider.
mkdir -p "$work/appdata/kelvane" "$work/home" "$work/runtime" "$work/share"
chmod 700 "$work/runtime"
/usr/bin/python3 -c "
import json, sys
sys.path.insert(0, '$root/tests/e2e')
from kelvane_e2e import make_config
config = make_config('http://127.0.0.1:$port', {'zhipu': 'demo-key'}, app='$app')
with open('$work/appdata/kelvane/config.json', 'w', encoding='utf-8') as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
"

# A question on the screen.
xsetroot -solid '#3a4a5a'
xmessage -center -title 'Question' -buttons '' -fn '-*-*-*-*-*-*-24-*-*-*-*-*-*-*' \
  '  1 + 1 = ?     A. 1     B. 2     C. 3  ' >/dev/null 2>&1 3>&- &
pids+=("$!")

HOME="$work/home" APPDATA="$work/appdata" XDG_DATA_HOME="$work/share" XDG_RUNTIME_DIR="$work/runtime" \
  "$app" >/dev/null 2>&1 3>&- &
app_pid=$!
pids+=("$app_pid")
# Ready once the hotkey is grabbed ("started" is logged before that): a tiny
# probe tries the same grab and is refused.
# The build's own probe when the tests run this; otherwise one built into
# this run's private folder.
probe="${KELVANE_KEY_PROBE:-}"
if [ -z "$probe" ]; then
  probe="$work/key-grab-probe"
  cc -O1 -o "$probe" "$root/tests/e2e/tools/key_grab_probe.c" -lxcb \
    || { echo "demo: cannot build the key probe" >&2; exit 1; }
fi
trigger_grabbed() { "$probe" 0x7a 0x5; [ $? -eq 1 ]; }  # z with Ctrl+Shift
wait_for 100 trigger_grabbed || { echo "demo: Kelvane did not take its hotkey" >&2; exit 1; }
echo "Kelvane runs on $DISPLAY; pressing Ctrl+Shift+Z to ask about the screen…"
xdotool mousemove 960 540 key ctrl+shift+z
if ! wait_for 150 grep -q '演示服务的回答' "$work/appdata/kelvane/config.json"; then
  echo "demo: no answer arrived; debug.log says:" >&2
  cat "$work/appdata/kelvane/debug.log" >&2
  exit 1
fi
# The answer box (wider than a tray icon) shows the answer just stored; the
# screenshot is taken once two captures in a row are the same, so it holds
# the box fully drawn.
# xdotool's search lists every window with an empty pattern, the root
# included, whatever --pid says: each one's owner is checked here.
answer_box=""
answer_box_shown() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" ""); do
    [ "$(xprop -id "$w" _NET_WM_PID 2>/dev/null | sed -nE 's/.* = ([0-9]+)$/\1/p')" = "$app_pid" ] || continue
    [ "$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')" -gt 40 ] && { answer_box=$w; return 0; }
  done
  return 1
}
wait_for 50 answer_box_shown || { echo "demo: no answer box on screen" >&2; exit 1; }
# Placed as on a desktop with a taskbar: 21 rows stay free between the box's
# last row and the panel's first one (the panel's strut ends the work area).
absolute() {  # absolute WINDOW FIELD: a number xwininfo gives
  xwininfo -id "$1" | sed -nE "s/^ *$2: *(-?[0-9]+)$/\1/p"
}
panel="$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -n 1)"
if [ -n "$panel" ]; then
  box_bottom=$(( $(absolute "$answer_box" 'Absolute upper-left Y') + $(absolute "$answer_box" Height) ))
  panel_top="$(absolute "$panel" 'Absolute upper-left Y')"
  if [ $((panel_top - box_bottom)) -ne 21 ]; then
    echo "demo: the answer box ends $((panel_top - box_bottom)) rows above the panel, not 21" >&2
    exit 1
  fi
else
  echo "demo: no tray panel found, so the box's 21 rows above it are not checked"
fi
screen_settled() {
  import -window root -depth 8 "rgb:$work/last.rgb" && cmp -s "$work/last.rgb" "$work/prev.rgb" \
    || { mv -f "$work/last.rgb" "$work/prev.rgb"; return 1; }
}
wait_for 50 screen_settled || { echo "demo: the screen did not settle" >&2; exit 1; }
import -window root "$shot"
echo "Answer shown. Screenshot of the desktop with the answer box: $shot"
