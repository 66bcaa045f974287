#!/usr/bin/env bash
# Runs the end-to-end figures: the real viewer under Xvfb against the
# companion server, beside HighGUI alone and a GStreamer viewer, then draws
# the performance chart.
#
# Usage: scripts/e2e_bench.sh [--quick | --runs N | --slow-stream-only]
#
# Installs what is missing (the build's packages, GStreamer's tools and
# plugins, gnuplot), builds build/ (Release), runs bench/e2e_viewer.py on a
# private 1920x1200 Xvfb display and keeps its figures in build/e2e.json.
# When build-bench/bench.json exists (scripts/bench.sh), draws both into
# build/performance.png with bench/chart.py. Takes about 4 minutes; --quick
# is a smoke run of under a minute; --slow-stream-only measures only the
# CPU use against a server sending one frame a second (half a minute). Run
# it on a quiet machine.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PACKAGES+=(
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x
    gnuplot-nox python3
)

install_missing_packages
build_project >/dev/null
on_private_display python3 "$ROOT/bench/e2e_viewer.py" --json "$BUILD_DIR/e2e.json" "$@"
if [[ -f $ROOT/build-bench/bench.json ]]; then
    python3 "$ROOT/bench/chart.py" "$ROOT/build-bench/bench.json" "$BUILD_DIR/e2e.json" \
        -o "$BUILD_DIR/performance.png"
fi
