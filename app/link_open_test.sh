#!/usr/bin/env bash
# Room links on the command line, on a private X display: a "tavro:" link
# and the link the host window shows for the configured signalling server
# (http://127.0.0.1:PORT/CODE while TAVRO_SIGNAL_URL is ws://127.0.0.1:PORT)
# open a watch window and no host window, and log to tavro-watch.log; the
# same code on another server's address opens the host window. Each process
# quits on ctrl-q.
#   app/link_open_test.sh <tavro program>
set -u
tavro=$1
. "$(dirname "$0")/testing/xvfb.sh"

fail() {
  echo "$link: $1"
  echo "windows: $(for w in $(find_windows .); do timeout 3 xdotool getwindowname "$w"; done | tr '\n' '|')"
  cat "$work/out.log"
  echo "Xvfb:"
  cat "$work/xvfb.log"
  exit 1
}

# $1 the link, $2 "watch" or "host".
check() {
  link=$1
  local started=$SECONDS
  rm -rf "$XDG_STATE_HOME"
  "$tavro" "$link" >"$work/out.log" 2>&1 &
  app=$!
  local watch_title='^tavro .* ABC123$' host_title='^Tavro$' win logs=$XDG_STATE_HOME/tavro/logs
  if [ "$2" = watch ]; then
    win=$(wait_window "$watch_title") || fail "no watch window"
    # A host process would open its window 400 ms after start.
    sleep 1.5
    [ -z "$(find_windows "$host_title")" ] || fail "a host window opened too"
    grep -qF 'watch=Some(RoomCode("ABC123"))' "$logs/tavro-watch.log" || fail "no start line in tavro-watch.log"
  else
    win=$(wait_window "$host_title") || fail "no host window"
    [ -z "$(find_windows "$watch_title")" ] || fail "a watch window opened too"
    grep -qF 'watch=None' "$logs/tavro.log" || fail "no start line in tavro.log"
  fi
  quit_app "$win" >"$work/quit.txt" || fail "$(cat "$work/quit.txt")"
  echo "$link: $2 window ($((SECONDS - started)) s)"
}

check "http://127.0.0.1:9/ABC123" watch
check "http://127.0.0.1:9/ABC123?resume=ff" watch
check "tavro:abc-123" watch
check "http://127.0.0.1:10/ABC123" host
