# What the program's window tests share: a private X display, a scratch
# folder for the program's files, the program's environment (loopback
# only: no signalling server, no update server, no STUN, no port mapping),
# and a wait for a window by its title. Source it; it sets $work, $xvfb and
# DISPLAY, and kills $xvfb and $app on exit. Exits 77 (skipped) without Xvfb
# or xdotool.
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77

work=$(mktemp -d)
xvfb="" app=""
trap 'kill $xvfb $app 2>/dev/null; rm -rf "$work"' EXIT

# Servers of other tests, some in namespaces of their own, crowd the low
# display numbers, and one that takes a number it believes free removes the
# socket file of the server there: a random number well above them, and
# another when it is taken or takes no connection.
for attempt in 1 2 3 4 5; do
  : >"$work/displayfd"
  exec 5>"$work/displayfd"
  # -noreset, as a desktop's server: one that resets whenever its last
  # client leaves refused a program started during the reset on a busy
  # machine ("could not connect to display").
  Xvfb ":$((200 + RANDOM % 700))" -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  exec 5>&-
  # A loaded machine may take a while to start it.
  for _ in $(seq 1 600); do
    [ -s "$work/displayfd" ] && break
    kill -0 $xvfb 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$work/displayfd" ]; then
    export DISPLAY=":$(head -n1 "$work/displayfd")"
    timeout 5 xdotool getmouselocation >/dev/null 2>&1 && break
  fi
  kill $xvfb 2>/dev/null
  wait $xvfb 2>/dev/null
  xvfb=""
  [ $attempt -eq 5 ] && { echo "no Xvfb display that takes connections"; cat "$work/xvfb.log"; exit 1; }
done

export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
export TAVRO_UPDATE_URL=http://127.0.0.1:9/updates/latest.json TAVRO_SIGNAL_URL=ws://127.0.0.1:9
export TAVRO_UPNP=0 TAVRO_STUN=none QT_QPA_PLATFORM=xcb

# The ids of the visible windows whose title matches the regular expression
# $1. A window that goes while xdotool looks at it can leave xdotool
# waiting for ever: bounded.
find_windows() { timeout 3 xdotool search --onlyvisible --name "$1" 2>/dev/null; }

# Prints the id of the first visible window whose title matches the regular
# expression $1, waiting at most ${2:-30} seconds (a sanitizer build on a
# busy machine takes many seconds to show a window); fails when none comes.
# Bounded by the clock, not by a count of searches, which a busy machine
# can make take up to their own bound each.
wait_window() {
  local win="" end=$((SECONDS + ${2:-30}))
  while [ $SECONDS -lt $end ]; do
    win=$(find_windows "$1" | head -n1)
    [ -n "$win" ] && { echo "$win"; return 0; }
    sleep 0.1
  done
  return 1
}

# Sends ctrl-q to window $1 and waits at most 10 s for $app to end; prints
# why not and fails when it does not end, or ends with a failure.
quit_app() {
  # Without a window manager there is nothing to activate; focusing waits
  # for the window to take the focus, which a window not yet mapped never
  # does: bounded.
  timeout 5 xdotool windowactivate --sync "$1" 2>/dev/null || timeout 5 xdotool windowfocus --sync "$1"
  timeout 5 xdotool key --window "$1" ctrl+q 2>/dev/null
  # A program that quits on the press takes the window with it, and xdotool,
  # failing on the gone window, leaves the keys held; on a server that does
  # not reset they would quit the next program as soon as it has a window.
  timeout 5 xdotool keyup ctrl q 2>/dev/null
  for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
  if kill -0 $app 2>/dev/null; then echo "still running 10 s after ctrl-q"; return 1; fi
  wait $app
  local status=$?
  app=""
  [ $status -eq 0 ] || { echo "exit status $status"; return 1; }
}
