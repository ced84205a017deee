#!/usr/bin/env bash
# scripts/run as a newcomer starts it, on a private X display, with its
# set-up and build steps stood in for by ones that only note their
# arguments: it asks the build for the program, the helpers the program
# starts and the local signalling server, and for nothing of the tests,
# benchmarks or fuzz replays; after ctrl-q it ends with the program's status
# (0) and leaves no server behind, also when its server had already ended.
#   tests/run_script_test.sh <source folder> <build folder>
set -u
src=$1 bin=$2
. "$src/app/testing/xvfb.sh"
command -v ninja >/dev/null || exit 77
unset TAVRO_SIGNAL_URL TAVRO_UPDATE_URL TAVRO_UPDATE_PUBKEY

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/base"
cp "$src/scripts/run" "$tree/scripts/"
cp "$src/base/settings.h" "$tree/base/"
ln -s "$bin" "$tree/build"
printf '#!/bin/sh\n' >"$tree/scripts/setup"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/build-args" >"$tree/scripts/build"
chmod +x "$tree/scripts/setup" "$tree/scripts/build"

fail() {
  echo "$1"
  cat "$work/out.log"
  exit 1
}

# $1: "running" or "ended", what becomes of the server before the quit.
session() {
  "$tree/scripts/run" >"$work/out.log" 2>&1 &
  app=$!
  local win server=""
  # The host window opens 400 ms after the program starts; a loaded machine
  # takes longer.
  win=$(wait_window '^Tavro$' 60) || fail "$1: no host window"
  server=$(pgrep -P "$app" -f '/tavro-signal-dev ') || fail "$1: no signalling server under scripts/run"
  grep -q '^run: local signalling server at ws://127\.0\.0\.1:' "$work/out.log" || fail "$1: the server's address was not told"
  if [ "$1" = ended ]; then
    kill "$server"
    for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  fi
  quit_app "$win" >"$work/quit.txt" || fail "$1: $(cat "$work/quit.txt")"
  ! kill -0 "$server" 2>/dev/null || fail "$1: the server outlived scripts/run"
  echo "$1: exit status 0"
}

session running
session ended

# What it asked the build for: everything it starts, nothing else.
targets=$(grep -vxF -- -- "$work/build-args" | sort -u)
[ -n "$targets" ] || fail "scripts/run named no targets: $(cat "$work/build-args")"
# shellcheck disable=SC2086
commands=$(ninja -C "$bin" -t commands $targets) || fail "targets the build does not know: $targets"
for made in Tavro.app/Contents/MacOS/tavro Tavro.app/Contents/MacOS/tavro-sck-audio libtavro_sck.so \
            tests/signal_dev/tavro-signal-dev; do
  grep -qF -- "$made" <<<"$commands" || fail "building $(echo $targets) does not make $made"
done
extra=$(grep -oE -- '-o [^ ]*(_test|_bench|_fuzz|_replay)[^ /]*( |$)|-o (bench|fuzz)/[^ ]*' <<<"$commands" | sort -u)
[ -z "$extra" ] || fail "building $(echo $targets) also makes: $extra"
echo "targets: $(echo $targets)"
