#!/usr/bin/env bash
# Runs Kelvane on the virtual desktop that with-desktop.sh prepared, and says
# where it is and how to look at it or stop it.
set -u
app="$1"
"$app" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 0' INT TERM
cat <<MSG
Kelvane is running (pid $pid) on the virtual display $DISPLAY.
  Screenshot:  DISPLAY=$DISPLAY import -window root kelvane.png
  Stop:        press Ctrl+C here (or: kill $pid)
MSG
wait "$pid"
