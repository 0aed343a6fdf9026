#!/bin/sh
# Runs a command in a network namespace of its own that has loopback and one
# LAN address, 10.214.0.1 (on a veth pair whose two ends both stay inside),
# exported as LAN_ADDR: a test can listen on a LAN address of this machine
# and nothing it sends ever leaves the namespace. Exit 77 (skipped) where
# no namespace can be made (not root, or no unshare).
set -e
if [ "$1" != "--inside" ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace here (needs root and unshare)"
    exit 77
  fi
  exec unshare --net sh "$0" --inside "$@"
fi
shift
ip link set lo up
ip link add vt-lan0 type veth peer name vt-lan1
ip addr add 10.214.0.1/24 dev vt-lan0
ip link set vt-lan0 up
ip link set vt-lan1 up
export LAN_ADDR=10.214.0.1
exec "$@"
