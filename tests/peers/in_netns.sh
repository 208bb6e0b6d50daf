#!/bin/sh
# Runs a command in a network namespace of its own, as a phone on the LAN sees the computer:
# the loopback interface up, the address 198.18.0.1 (a benchmarking range, never routed) on
# it, and a default route through it, so that no packet can leave. Where it may (root), the
# command also gets a /dev/shm of its own: what a library leaves there (libjack's metadata
# lock, held by a child killed under PortAudio) then never reaches other checks. Exits 77
# (CTest: skipped) where no namespace can be made, 1 under CI.
if ! command -v unshare >/dev/null || ! command -v ip >/dev/null || ! unshare -n true 2>/dev/null; then
    echo "in_netns: no network namespace of our own here (unshare -n, ip)" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
shm=
if unshare -n -m --propagation private true 2>/dev/null; then
    shm=yes
fi
exec unshare -n ${shm:+-m --propagation private} sh -c '
    if [ -n "$1" ]; then mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm || exit 1; fi
    shift
    ip link set lo up && ip addr add 198.18.0.1/32 dev lo &&
    ip route add default dev lo src 198.18.0.1 && exec "$@"' in_netns "$shm" "$@"
