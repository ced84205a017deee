#!/usr/bin/env bash
# The program on a private X display quits cleanly on ctrl-q: exit status 0,
# the engine released and no thread of its own left at the end.
#   app/quit_test.sh <tavro program>
set -u
tavro=$1
. "$(dirname "$0")/testing/xvfb.sh"

"$tavro" >"$work/out.log" 2>&1 &
app=$!
win=$(wait_window '^Tavro$') || { echo "the host window did not open"; cat "$work/out.log"; exit 1; }
quit_app "$win" || { cat "$work/out.log"; exit 1; }
cat "$work/out.log"
grep -q "quit threads=1$" "$work/out.log" || { echo "threads were left at the end"; exit 1; }
echo "quit cleanly"
