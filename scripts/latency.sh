#!/usr/bin/env bash
# Runs the send-to-screen latency table: the viewer, GStreamer and ffplay on
# the same stamped streams, then draws the latency distributions.
#
# Usage: scripts/latency.sh [bench/latency.py flags, e.g. --rounds 1 --sizes 640x480]
#
# Installs what is missing (the build's packages, GStreamer's tools and
# plugins, ffmpeg's ffplay, gnuplot), builds build/ (Release), runs
# bench/latency.py on an Xvfb of its own and keeps every figure and every
# frame's latency in build/latency.json, then draws build/latency.png with
# bench/latency_chart.py. Takes about 20 minutes on a 2-core machine; run it
# on a quiet one, since every figure moves with other load.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PACKAGES+=(
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x
    ffmpeg gnuplot-nox util-linux
)

install_missing_packages
build_project >/dev/null
QUILLVANE_BUILD="$BUILD_DIR" python3 "$ROOT/bench/latency.py" --json "$BUILD_DIR/latency.json" "$@"
python3 "$ROOT/bench/latency_chart.py" "$BUILD_DIR/latency.json" -o "$BUILD_DIR/latency.png"
