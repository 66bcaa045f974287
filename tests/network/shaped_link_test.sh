#!/usr/bin/env bash
# The real viewer against the real server over a shaped TCP link (20 ms delay
# through the relay, 1 % packet loss through nftables) for 10 s, in a network
# namespace of its own: no screenshot may show a frame other than the
# pictures sent, and the viewer must still run at the end. Needs root, `ip`
# and `nft`, and an nftables that reaches the kernel; without them it prints
# one line saying why it was skipped (CTest counts it skipped).
# scripts/network.sh does the work (see its --check).
#
# Usage: tests/network/shaped_link_test.sh SERVER VIEWER

set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 SERVER VIEWER" >&2
    exit 2
fi
# nftables speaks to the kernel over netfilter's netlink, which qemu-user
# does not pass on (it knows only the routing, audit and uevent families):
# in an emulated root the loss rule could never be set. Asked of a network
# namespace of its own, so that no rule of the machine is read or touched.
if [[ $(id -u) -eq 0 ]] && command -v nft >/dev/null 2>&1 && command -v unshare >/dev/null 2>&1; then
    if ! why="$(unshare --net nft list ruleset 2>&1 >/dev/null)"; then
        why="${why%%$'\n'*}"
        echo "Skipping the shaped-link test: nftables cannot reach the kernel here (${why:-no reason given}), as under qemu-user, which passes no netfilter netlink on"
        exit 0
    fi
fi
exec bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/network.sh" --check --server "$1" --viewer "$2"
