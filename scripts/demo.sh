#!/usr/bin/env bash
# Shows the viewer at work on this desktop: sets up and builds the project as
# scripts/test.sh does, starts the companion camera server (test pattern,
# raw frames) in the background and the viewer in the foreground, and ends
# the server when the viewer ends. ESC in the window "Client" ends the demo;
# the demo's exit status is the viewer's (0 after ESC, 1 after a failure).
#
# Usage: scripts/demo.sh [server flags...]
#   Flags are handed to the server: scripts/demo.sh --framing diff,
#   --framing compressed --codec png, --fps 5, --source images:shots/ ...
#   (build/QuillvaneSrv --help lists them). The flags the viewer's settings
#   decide, --address, --port, --udp and --size, are refused with one line:
#   set them in run/QuillvaneCli.txt instead (value lines 1, 2, 7, and 3
#   and 4), and the demo starts the server to match.
#
# The viewer runs in run/ in the repository (not tracked), reading
# run/QuillvaneCli.txt; a commented one with the default settings is written
# there when none exists. The server listens where those settings point and
# in their link mode, and sends pictures of their window size.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUN_DIR="$ROOT/run"
SETTINGS="$RUN_DIR/QuillvaneCli.txt"

# The first word of each of the eight value lines of the settings file, as
# the viewer takes them; a missing line gives an empty word.
read_settings()
{
    local line word
    SETTING_WORDS=()
    while ((${#SETTING_WORDS[@]} < 8)) && IFS= read -r line; do
        [[ $line == %* || $line == \#* || $line == //* ]] && continue
        read -r word _ <<<"${line//$'\r'/ }" || true
        SETTING_WORDS+=("${word:-}")
    done <"$SETTINGS"
    while ((${#SETTING_WORDS[@]} < 8)); do
        SETTING_WORDS+=("")
    done
}

# The leading whole number of a word (as the viewer's "%d" reads it), or the
# fallback when it has none.
number_or()
{
    if [[ $1 =~ ^[+-]?[0-9]+ ]]; then
        echo "$((10#${BASH_REMATCH[0]#+}))"
    else
        echo "$2"
    fi
}

# Server flags that match the viewer's settings: where to listen, the link
# mode and the picture size.
server_flags_from_settings()
{
    read_settings
    local address="${SETTING_WORDS[0]:-127.0.0.1}" port="${SETTING_WORDS[1]:-27254}"
    local width height udp
    width="$(number_or "${SETTING_WORDS[2]}" 640)"
    height="$(number_or "${SETTING_WORDS[3]}" 480)"
    udp="$(number_or "${SETTING_WORDS[6]}" 0)"
    SERVER_FLAGS=(--address "$address" --port "$port")
    if ((width >= 1 && width <= 4096 && height >= 1 && height <= 4096)); then
        SERVER_FLAGS+=(--size "${width}x${height}")
    fi
    if ((udp != 0)); then
        SERVER_FLAGS+=(--udp)
    fi
}

# Refuses a server flag that the viewer's settings decide: the server would
# listen or send where the viewer does not look.
refuse_settings_flags()
{
    local flag lines
    for flag in "$@"; do
        case ${flag%%=*} in
            --address) lines="value line 1" ;;
            --port) lines="value line 2" ;;
            --size) lines="value lines 3 and 4" ;;
            --udp) lines="value line 7" ;;
            *) continue ;;
        esac
        echo "demo.sh: ${flag%%=*} comes from the viewer's settings, so that both ends match: set it in $SETTINGS ($lines) instead." >&2
        exit 2
    done
}

refuse_settings_flags "$@"

if [[ -z "${DISPLAY:-}" ]]; then
    echo "demo.sh: no display: DISPLAY is unset. Run it from a desktop session (or ssh -X)." >&2
    exit 1
fi

install_missing_packages
build_project

mkdir -p "$RUN_DIR"
if [[ ! -f $SETTINGS ]]; then
    write_settings --commented "$SETTINGS" 127.0.0.1 27254 640 480 5 100 0 0
    echo "Wrote $SETTINGS with the default settings."
fi
server_flags_from_settings

echo "Server: $BUILD_DIR/QuillvaneSrv ${SERVER_FLAGS[*]} $*"
"$BUILD_DIR/QuillvaneSrv" "${SERVER_FLAGS[@]}" "$@" &
server_pid=$!
stop_server()
{
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT

# The viewer pauses 5 s before it connects, time enough for the server to
# listen; a server that could not start is reported before the viewer runs.
sleep 1
if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" && status=0 || status=$?
    trap - EXIT
    echo "demo.sh: the server ended at once (status $status); see its message above." >&2
    exit 1
fi

echo "Viewer: in $RUN_DIR; press ESC in the window \"Client\" to end."
status=0
(cd "$RUN_DIR" && exec "$BUILD_DIR/QuillvaneCli") || status=$?
echo "Viewer ended with status $status."
exit "$status"
