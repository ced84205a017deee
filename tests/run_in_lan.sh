#!/usr/bin/env bash
# Runs a test program inside a network namespace of its own with a LAN:
# a veth pair lan0 10.77.0.1/24 - lan1 10.77.0.2/24, both up, and a default
# route via 10.77.0.2 (headless Chromium gathers no ICE candidate without
# one). Nothing leaves the namespace. The names avoid "veth", which the
# program's interface filter rejects.
#   tests/run_in_lan.sh <program> [args...]
# Exit 77 (skipped) where namespaces cannot be made.
set -u
ns=(unshare --net)
if [ "$(id -u)" -ne 0 ]; then ns=(unshare --map-root-user --net); fi
"${ns[@]}" -- true 2>/dev/null || exit 77
exec "${ns[@]}" -- bash -c '
  set -e
  ip link set lo up
  ip link add lan0 type veth peer name lan1 || exit 77
  ip addr add 10.77.0.1/24 dev lan0
  ip addr add 10.77.0.2/24 dev lan1
  ip link set lan0 up
  ip link set lan1 up
  ip route add default via 10.77.0.2
  export TAVRO_TEST_LAN=1
  exec "$@"
' lan "$@"
