#!/usr/bin/env bash
# The program on a private X display quits cleanly on ctrl-q, as a host and
# as a watch process: exit status 0, the engine or the viewer released and
# no thread of its own left at the end.
#   app/quit_test.sh <tavro program>
set -u
tavro=$1
. "$(dirname "$0")/testing/xvfb.sh"

# $1: what the process is; $2: its window's title; the rest: its arguments.
quits_cleanly() {
  local what=$1 title=$2
  shift 2
  "$tavro" "$@" >"$work/out.log" 2>&1 &
  app=$!
  local win
  win=$(wait_window "$title") || { echo "$what: the window did not open"; cat "$work/out.log"; exit 1; }
  quit_app "$win" || { echo "$what"; cat "$work/out.log"; exit 1; }
  cat "$work/out.log"
  grep -q "quit threads=1$" "$work/out.log" || { echo "$what: threads were left at the end"; exit 1; }
}

quits_cleanly host '^Tavro$'
# The viewer keeps trying the unreachable signalling server until the quit.
quits_cleanly watch '^tavro · ' tavro:ABC123
echo "quit cleanly"
