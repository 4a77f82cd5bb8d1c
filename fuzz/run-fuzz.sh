#!/usr/bin/env bash
# Runs one libFuzzer target for a while over its committed seeds and prints
# one line: executions, speed, coverage, new inputs, crashes.
#   run-fuzz.sh <target executable> <seconds> <work folder> [executions]
# With executions, it stops after that many (or after <seconds>, whichever
# comes first).
# The work folder is emptied first; new inputs go to <work>/corpus and
# anything that crashed to <work>/artifacts, so fuzz/corpus is only read.
# Exit status 0 when nothing was found, 1 otherwise (with the report).
set -uo pipefail

exe="$1" seconds="$2" work="$3" runs_wanted="${4:-}"
name="$(basename "$exe")"
here="$(cd "$(dirname "$0")" && pwd)"
seeds="$here/corpus/$name"

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
[ -f "$here/$name.dict" ] && args+=(-dict="$here/$name.dict")
# <name>.args: more libFuzzer flags for the target, one a line.
if [ -f "$here/$name.args" ]; then
  while read -r flag; do
    case "$flag" in ''|'#'*) ;; *) args+=("$flag") ;; esac
  done <"$here/$name.args"
fi
[ -n "$runs_wanted" ] && args+=(-runs="$runs_wanted")

"$exe" "${args[@]}" "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?

final_stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n 1; }
runs="$(final_stat number_of_executed_units)"
rate="$(final_stat average_exec_per_sec)"
new_inputs="$(find "$work/corpus" -type f | wc -l)"
new_bytes="$(find "$work/corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s / 1024 }')"
found="$(find "$work/artifacts" -type f -printf '%f ' )"
# Edges and features covered, from libFuzzer's last status line.
coverage="$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$work/log" | tail -n 1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/')"

if [ "$status" -eq 0 ] && [ -z "$found" ]; then
  printf '%s: %s runs (%s/s), coverage %s, %s new inputs (%s KiB), no findings\n' \
    "$name" "${runs:-?}" "${rate:-?}" "${coverage:-?}" "$new_inputs" "$new_bytes"
  exit 0
fi
printf '%s: FINDINGS after %s runs (exit status %s): %s\n' "$name" "${runs:-?}" "$status" "${found:-none saved}"
grep -v '^#\|^INFO:\|^stat::\|^MS:\|^Done\|^$' "$work/log" | head -n 60
for f in "$work"/artifacts/*; do
  [ -f "$f" ] && echo "reproduce: $exe $f"
done
exit 1
