# shellcheck shell=bash
# Sourced by the desk scripts.
# wait_for TENTHS COMMAND...: runs COMMAND, quietly, every tenth of a
# second until it succeeds, at most TENTHS times; fails when it never did.
wait_for() {
  local tries=$1; shift
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1; tries=$((tries - 1))
  done
  return 1
}
