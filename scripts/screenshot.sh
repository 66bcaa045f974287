#!/usr/bin/env bash
# Makes docs/screenshot.png: the viewer's window showing the companion
# server's test pattern. Sets up and builds the project as scripts/test.sh
# does (a build that is up to date is left alone), then, on a private Xvfb
# display whatever display the caller has, starts the server (test pattern,
# raw frames, 640x480) and the viewer, ends the viewer's start-up pause with
# a key, lets frames flow for a moment and saves the window's 640x480 image
# area. ESC ends the viewer, a stop request the server. Exits non-zero when
# a step fails, leaving any earlier screenshot in place.
#
# Usage: scripts/screenshot.sh [output.png]   (default: docs/screenshot.png)
# Environment: as scripts/test.sh (QUILLVANE_BUILD_DIR, JOBS).

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WIDTH=640
HEIGHT=480
SETTLE_SECONDS=2  # frames flowing before the picture is taken

fail()
{
    echo "screenshot.sh: $*" >&2
    exit 1
}

# Sets WINDOW to the X id of the viewer's window once it is on screen.
window_shown()
{
    kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended before its window came up"
    WINDOW="$(xdotool search --onlyvisible --name '^Client$' 2>/dev/null | head -n 1 || true)"
    [[ -n "$WINDOW" ]]
}

# What runs on the private display.
take_screenshot()
{
    local output="$1"
    WORK_DIR="$(mktemp -d /tmp/quillvane-screenshot-XXXXXX)"
    trap end_window_test EXIT

    # Port 0: the server takes a free port and names it.
    "$BUILD_DIR/QuillvaneSrv" --source pattern --size "${WIDTH}x${HEIGHT}" --framing raw \
        --address 127.0.0.1 --port 0 2>"$WORK_DIR/server.txt" &
    server_pid=$!
    local port
    port="$(reported_port "$WORK_DIR/server.txt" "$server_pid")" ||
        fail "the server did not start listening: $(cat "$WORK_DIR/server.txt")"

    write_settings --heading "Settings for the screenshot" "$WORK_DIR/QuillvaneCli.txt" \
        127.0.0.1 "$port" "$WIDTH" "$HEIGHT" 5 0 0 0
    (cd "$WORK_DIR" && exec "$BUILD_DIR/QuillvaneCli") >"$WORK_DIR/viewer.txt" 2>&1 &
    viewer_pid=$!
    wait_for 10 window_shown || fail "the window \"Client\" never came up"
    # Any key ends the start-up pause; the viewer then connects.
    xdotool windowfocus --sync "$WINDOW" key space
    sleep "$SETTLE_SECONDS"
    viewer_ended && fail "the viewer ended early: $(cat "$WORK_DIR/viewer.txt")"

    # No window manager: the image area sits at the screen's top-left corner.
    # -strip leaves out the time stamps, which would change the file on every run.
    import -window root -crop "${WIDTH}x${HEIGHT}+0+0" +repage -strip "$WORK_DIR/screenshot.png" ||
        fail "import could not read the screen"
    xdotool windowfocus --sync "$WINDOW" key Escape
    wait_for 10 viewer_ended || fail "the viewer did not end on ESC"
    wait "$viewer_pid" || fail "the viewer ended with status $? after ESC"
    viewer_pid=
    kill "$server_pid"
    wait "$server_pid" || fail "the server ended with status $?"
    server_pid=
    mkdir -p "$(dirname "$output")"
    mv "$WORK_DIR/screenshot.png" "$output"
    echo "Wrote $output (${WIDTH}x${HEIGHT})."
}

if [[ "${1:-}" == --on-private-display ]]; then
    take_screenshot "$2"
    exit 0
fi

OUTPUT="$(realpath -m "${1:-$ROOT/docs/screenshot.png}")"
install_missing_packages
build_project
on_private_display bash "$(realpath "${BASH_SOURCE[0]}")" --on-private-display "$OUTPUT"
