#!/usr/bin/env bash
# The real viewer against the real server over a shaped TCP link (20 ms delay
# through the relay, 1 % packet loss through nftables) for 10 s, in a network
# namespace of its own: no screenshot may show a frame other than the
# pictures sent, and the viewer must still run at the end. Needs root, `ip`
# and `nft`; without them it prints one line saying it was skipped and
# passes. scripts/network.sh does the work (see its --check).
#
# Usage: tests/network/shaped_link_test.sh SERVER VIEWER

set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 SERVER VIEWER" >&2
    exit 2
fi
exec bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/network.sh" --check --server "$1" --viewer "$2"
