#!/usr/bin/env bash
# Runs the LAN cases of the mux test inside a network namespace of their
# own: a veth pair lan0 10.77.0.1/24 - lan1 10.77.0.2/24 with a default
# route via 10.77.0.2, so ICE gathers real, non-loopback interface
# addresses through the production-shaped filters. Nothing leaves the
# namespace. Exit 77 (skipped) where namespaces cannot be made.
set -u
bin="$1"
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
  TAVRO_TEST_LAN=1 exec "$1" --gtest_filter="MuxLan.*" --gtest_color=no
' lan "$bin"
