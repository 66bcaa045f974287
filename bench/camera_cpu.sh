#!/usr/bin/env bash
# The camera server's CPU beside µStreamer's (Debian's ustreamer, an MJPEG
# HTTP streamer built for boards), both on the same camera in the camera VM
# (scripts/camera-vm.sh, 2 guest processors under software emulation):
# vivid at 640x480 and 1280x720, and the project's USB Video Class camera
# (uvcvideo over dummy_hcd) at its YUYV 640x480; each server serves the
# camera's YUYV pictures as JPEG at quality 85 to nobody, to 1 and to 4
# viewers.
# bench/camera_cpu.py is what runs in the guest; its head says how each
# figure is taken.
#
#   bench/camera_cpu.sh [vivid|uvc] [SIZE...] [ours|ustreamer|scaling]   e.g. uvc (default: all)
#
# QUILLVANE_BUILD_DIR names the build whose QuillvaneSrv runs (default build/).
#
# Prints one table (markdown): CPU per picture delivered, pictures a second
# and the server's share of one processor, for each server, size and viewer
# count; then each server's idle share (nobody watching), µStreamer's also
# with --slowdown; then ours serving PNG on 1 and 2 encoding threads, a
# case one emulated core cannot keep up with. Takes some 6 minutes. Not
# part of the test suite.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

PACKAGES=(ustreamer)
install_missing_packages >/dev/null
sizes=("$@")
export QUILLVANE_CAMERA_VM_PROGRAM="$ROOT/bench/camera_cpu.py"
export QUILLVANE_CAMERA_VM_LIMIT_S=1200
bash "$ROOT/scripts/camera-vm.sh" "${sizes[@]}" >/dev/null || true
results="$BUILD_DIR/camera-vm/results"
if [[ ! -s $results ]]; then
    echo "camera_cpu: the guest gave no figures; see $BUILD_DIR/camera-vm/" >&2
    tail -n 20 "$BUILD_DIR/camera-vm/console.log" "$BUILD_DIR/camera-vm/checks.log" 2>/dev/null >&2 || true
    exit 1
fi
echo "| server | camera | size | viewers | CPU per picture (ms) | pictures/s | CPU (% of one core) |"
echo "|---|---|---|--:|--:|--:|--:|"
awk '$1 == "case" && $2 !~ /^ours-png/ { name = $2 == "ours" ? "QuillvaneSrv" : "µStreamer";
                    printf "| %s | %s | %s | %s | %s | %s | %s |\n", name, $3, $4, $5, $6, $7, $8 }' "$results"
echo
echo "| server | camera | size | idle CPU (% of one core, nobody watching) |"
echo "|---|---|---|--:|"
awk '$1 == "idle" && $2 !~ /^ours-png/ { name = $2 == "ours" ? "QuillvaneSrv" : $2 == "ustreamer" ? "µStreamer" : "µStreamer --slowdown";
                    printf "| %s | %s | %s | %s |\n", name, $3, $4, $8 }' "$results"
if grep -q '^case ours-png' "$results"; then
    echo
    echo "| QuillvaneSrv, PNG | camera | size | encoding threads | CPU per picture (ms) | pictures/s | CPU (% of one core) |"
    echo "|---|---|---|--:|--:|--:|--:|"
    awk '$1 == "case" && $2 ~ /^ours-png/ { n = split($2, p, "-");
                    printf "| | %s | %s | %s | %s | %s | %s |\n", $3, $4, p[n], $6, $7, $8 }' "$results"
fi
grep '^FAIL' "$results" || true
