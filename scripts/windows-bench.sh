#!/usr/bin/env bash
# CPU per shown frame of the Windows viewer under Wine, beside the Linux
# viewer on the same stream: the companion server's moving test pattern at
# 640x480 and 25 frames/s, as raw frames and as multipart JPEG, the viewer
# with the example settings (captureperiod 5, timeout 100). For each it
# prints the frames shown in the measured span, the viewer's CPU time (user
# + system) per frame and, under Wine, the Wine server's. These are Wine's
# figures, not Windows'.
#
# Usage: scripts/windows-bench.sh [SECONDS]   (default 20 per case)
# Needs the Linux build and the Windows build beside it (build/ and
# build-windows/, or QUILLVANE_BUILD_DIR and the same with "-windows":
# scripts/windows.sh makes both). Runs on a private Xvfb display, in a fresh
# Wine prefix.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_PER_CASE=${1:-20}
WINDOWS_BUILD="${QUILLVANE_WINDOWS_BUILD_DIR:-$BUILD_DIR-windows}"
WINE="$(find_wine)" || { echo "no Wine: run scripts/windows.sh first, which installs it" >&2; exit 1; }
WINESERVER="$(dirname "$WINE")/wineserver"
TICKS_PER_SECOND="$(getconf CLK_TCK)"

# User + system clock ticks of a process so far.
cpu_ticks()
{
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Milliseconds of CPU per frame: per_frame TICKS FRAMES
per_frame()
{
    awk -v t="$1" -v n="$2" -v hz="$TICKS_PER_SECOND" 'BEGIN { printf "%.2f", 1000 * t / hz / n }'
}

# Frames the running server has sent so far: a line each in its stamp log.
frames_sent()
{
    wc -l <"$WORK_DIR/stamps.txt"
}

# One viewer on the running server: measure VIEWER_COMMAND...
measure()
{
    local label=$1 server_pid_wine c0 c1 s0=0 s1=0 f0 f1
    shift
    (cd "$WORK_DIR/run" && exec "$@") >/dev/null 2>&1 &
    viewer_pid=$!
    press_in_window space || { echo "$label: no window"; return 1; }
    sleep 3  # past the start-up
    server_pid_wine="$(pgrep -f wineserver64 | head -n 1 || true)"
    c0="$(cpu_ticks "$viewer_pid")"
    [[ -z $server_pid_wine ]] || s0="$(cpu_ticks "$server_pid_wine")"
    f0="$(frames_sent)"
    sleep "$SECONDS_PER_CASE"
    c1="$(cpu_ticks "$viewer_pid")"
    [[ -z $server_pid_wine ]] || s1="$(cpu_ticks "$server_pid_wine")"
    f1="$(frames_sent)"
    press_in_window Escape || true
    wait "$viewer_pid" || true
    viewer_pid=
    local frames=$((f1 - f0))
    printf '%-22s %6d frames  viewer %s ms/frame' "$label" "$frames" "$(per_frame $((c1 - c0)) "$frames")"
    [[ $label != *Wine* ]] || printf '  Wine server %s ms/frame' "$(per_frame $((s1 - s0)) "$frames")"
    printf '\n'
}

run_cases()
{
    WORK_DIR="$(mktemp -d /tmp/quillvane-windows-bench-XXXXXX)"
    trap 'end_window_test; end_wine_prefix' EXIT
    mkdir "$WORK_DIR/run"
    make_wine_prefix || { echo "$WINE_ERROR" >&2; exit 1; }
    local framing port
    for framing in raw multipart; do
        "$BUILD_DIR/QuillvaneSrv" --source pattern --size 640x480 --framing "$framing" --fps 25 \
            --address 127.0.0.1 --port 0 --stamp-log "$WORK_DIR/stamps.txt" 2>"$WORK_DIR/server.txt" &
        server_pid=$!
        port="$(reported_port "$WORK_DIR/server.txt" "$server_pid")"
        write_settings "$WORK_DIR/run/QuillvaneCli.txt" 127.0.0.1 "$port" 640 480 5 100 0 0
        measure "$framing, under Wine" "$WINE" "$WINDOWS_BUILD/QuillvaneCli.exe"
        measure "$framing, Linux" "$BUILD_DIR/QuillvaneCli"
        kill "$server_pid"
        wait "$server_pid" || true
        server_pid=
    done
}

if [[ ${1:-} == --on-display ]]; then
    SECONDS_PER_CASE=$2
    run_cases
    exit
fi
[[ -x $WINDOWS_BUILD/QuillvaneCli.exe && -x $BUILD_DIR/QuillvaneCli ]] ||
    { echo "run scripts/windows.sh first: it builds both viewers" >&2; exit 1; }
on_private_display bash "${BASH_SOURCE[0]}" --on-display "$SECONDS_PER_CASE"
