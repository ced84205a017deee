#!/usr/bin/env bash
# The program on a private X display quits cleanly on ctrl-q: exit status 0,
# the engine released and no thread of its own left at the end.
#   app/quit_test.sh <tavro program>
set -u
tavro=$1
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77
work=$(mktemp -d)
trap 'kill $xvfb $app 2>/dev/null; rm -rf "$work"' EXIT

exec 5>"$work/displayfd"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/displayfd")"

export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
export TAVRO_UPDATE_URL=http://127.0.0.1:9/updates/latest.json TAVRO_SIGNAL_URL=ws://127.0.0.1:9
export TAVRO_UPNP=0 TAVRO_STUN=none QT_QPA_PLATFORM=xcb
"$tavro" >"$work/out.log" 2>&1 &
app=$!

win=""
for _ in $(seq 1 100); do
  win=$(xdotool search --name '^Tavro$' 2>/dev/null | head -n1)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "the host window did not open"; cat "$work/out.log"; exit 1; }

xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool key --window "$win" ctrl+q
for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
if kill -0 $app 2>/dev/null; then echo "still running 10 s after ctrl-q"; cat "$work/out.log"; exit 1; fi
wait $app
status=$?
cat "$work/out.log"
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q "quit threads=1$" "$work/out.log" || { echo "threads were left at the end"; exit 1; }
echo "quit cleanly"
