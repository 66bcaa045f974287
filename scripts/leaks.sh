#!/usr/bin/env bash
# Runs the sanitized viewer (build-asan/QuillvaneCli) through each of its
# ways out, in a real window, with leak checking, and reports every leak,
# memory error or undefined behaviour outside the GUI stack.
#
# Usage: scripts/leaks.sh
#
# The ways out: ESC (TCP and UDP); the server closing after some frames of
# each framing; no server at all; and frames that fail (a raw header past the
# limits, a pixel record past the image, bytes no decoder takes, a negative
# Content-Length, a link that closes inside an image, a DICOM preamble). The companion server
# (build-asan/QuillvaneSrv, sanitized too) serves the good frames; the bad
# ones come from a few lines of Python on 127.0.0.1. Leaks wholly inside Qt,
# HighGUI, X11, fontconfig or GLib are suppressed by tests/sanitizer/lsan.supp.
#
# Builds build-asan/ first when the viewer is missing (as scripts/sanitize.sh
# does), runs itself under xvfb-run when there is no display, and keeps each
# run's output in build-asan/leaks/<case>/. Exits non-zero when a case ends
# with another status than expected or the sanitizers report anything.

set -euo pipefail

SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$SCRIPTS/common.sh"

if [[ -z ${DISPLAY:-} ]]; then
    status=0
    on_private_display bash "$SCRIPTS/leaks.sh" "$@" || status=$?
    exit "$status"
fi

VIEWER="$ASAN_BUILD/QuillvaneCli"
SERVER="$ASAN_BUILD/QuillvaneSrv"
RESULTS="$ASAN_BUILD/leaks"
WIDTH=64
HEIGHT=48

# A TCP port on 127.0.0.1 that nothing listens on at the moment: where the
# viewer of the no-server case finds no one.
free_port()
{
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A server that sends one scripted stream, then waits for the viewer to
# close the link; it takes a free port and names it as the companion server
# does. The streams are spelled out here because the companion server sends
# only well-formed frames; the wire module can build malformed ones too
# (raw_frame with any header, multipart_frame_with_header), but only from
# C++, where the unit tests and the fuzz seeds use it.
# shellcheck disable=SC2317  # run by run_case, through "$@"
bad_frame_server()
{
    local kind=$1
    exec python3 - "$kind" <<'EOF'
import socket, struct, sys

kind = sys.argv[1]
part_header = b"Content-Type: image/jpeg  \r\nContent-Length: -5\r\n\r\n"
streams = {
    # width 5000: past the raw limit of 4096
    "raw_past_limits": struct.pack("<III", 12, 5000, 10),
    # two records at the current size, the applied one at offset 0xFFFFFFFF
    "record_past_image": struct.pack("<III", 12 + 14, 64, 48) + bytes(7) + struct.pack("<I", 0xFFFFFFFF) + b"abc",
    # 16 bytes of no image format
    "undecodable_image": struct.pack("<Iii", 0xFFFFFFFF, 1, 16) + b"no image in here",
    # the carriage return of the Content-Length line at part-header offset 44
    "negative_content_length": b"--boundary\r\n" + part_header,
    # 1000 bytes announced, 10 sent, then the close
    "closed_inside_image": struct.pack("<Iii", 0xFFFFFFFF, 1, 1000) + b"\xff\xd8\xff" + bytes(7),
    # a DICOM preamble and prefix with nothing after them
    "dicom_preamble_only": struct.pack("<Iii", 0xFFFFFFFF, 1, 132) + bytes(128) + b"DICM",
}
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print("listening on tcp 127.0.0.1:%d" % server.getsockname()[1], file=sys.stderr, flush=True)
server.settimeout(60)
link, _ = server.accept()
link.sendall(streams[kind])
if kind == "closed_inside_image":
    link.close()
else:
    link.settimeout(60)
    while link.recv(4096):
        pass
EOF
}

# Waits for the window "Client" and, once the start-up pause is over, types
# ESC into it until the viewer (pid $1) has ended: ESC is read only in the
# key wait after a shown frame.
press_escape()
{
    local viewer=$1 id tries
    id="$(timeout 30 xdotool search --sync --onlyvisible --name '^Client$' | head -n 1)"
    [[ -n $id ]] || return 1
    sleep 7  # the start-up pause is 5 s: a key typed in it only shortens it
    for ((tries = 0; tries < 15; tries++)); do
        kill -0 "$viewer" 2>/dev/null || return 0
        timeout 10 xdotool windowfocus --sync "$id" 2>/dev/null || true
        timeout 10 xdotool key Escape || true
        sleep 2
    done
    return 1
}

# Summarizes the sanitizer reports of one process's standard error.
sanitizer_findings()
{
    local log=$1
    grep -hE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error|^SUMMARY' "$log" 2>/dev/null |
        sort | uniq -c | sed 's/^ */      /' || true
}

FAILED=0
REPORT=()

# Runs one case: the viewer against a server started by server_command (or
# none), ESC typed when escape is "esc". Checks the viewer's exit status and
# both processes' sanitizer reports.
run_case()
{
    local name=$1 udp=$2 expected=$3 escape=$4
    shift 4
    local dir="$RESULTS/$name" port server_pid=""
    rm -rf "$dir"
    mkdir -p "$dir"

    if (($# > 0)); then
        "$@" >"$dir/server.out" 2>"$dir/server.err" &
        server_pid=$!
        if ! port="$(reported_port "$dir/server.err" "$server_pid")"; then
            kill -TERM "$server_pid" 2>/dev/null || true
            wait "$server_pid" 2>/dev/null || true
            FAILED=1
            REPORT+=("$(printf '%-34s the server named no port  FAILED' "$name")")
            [[ -s $dir/server.err ]] && REPORT+=("      the server said: $(tr '\n' '|' <"$dir/server.err")")
            return 0
        fi
    else
        port="$(free_port)"
    fi
    write_settings "$dir/QuillvaneCli.txt" 127.0.0.1 "$port" "$WIDTH" "$HEIGHT" 5 0 "$udp" 0
    (cd "$dir" && exec timeout 90 "$VIEWER" >"$dir/viewer.out" 2>"$dir/viewer.err") &
    local viewer_pid=$!
    if [[ $escape == esc ]]; then
        press_escape "$viewer_pid" || echo "leaks.sh: ESC did not end the viewer" >>"$dir/viewer.err"
    fi
    local status=0
    wait "$viewer_pid" || status=$?
    if [[ -n $server_pid ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi

    local verdict=ok findings server_findings
    findings="$(sanitizer_findings "$dir/viewer.err")"
    server_findings="$(sanitizer_findings "$dir/server.err")"
    if [[ $status != "$expected" || -n $findings ]]; then
        verdict=FAILED
        FAILED=1
    fi
    REPORT+=("$(printf '%-34s exit %-3s (expected %s)  %s' "$name" "$status" "$expected" "$verdict")")
    [[ -s $dir/viewer.out ]] && REPORT+=("      says: $(tr '\n' '|' <"$dir/viewer.out")")
    [[ -n $findings ]] && REPORT+=("$findings")
    [[ -n $server_findings ]] && REPORT+=("      the server's reports:" "$server_findings")
    return 0
}

# The companion server on a port of its choosing. Not --quiet: its first
# notice names the port.
# shellcheck disable=SC2317  # run by run_case, through "$@"
companion()
{
    local framing=$1 frames=$2 udp=$3
    local extra=()
    [[ $udp == 1 ]] && extra+=(--udp)
    exec "$SERVER" --framing "$framing" --frames "$frames" --fps 30 --size "${WIDTH}x${HEIGHT}" "${extra[@]}" \
        --address 127.0.0.1 --port 0
}

install_missing_packages
sanitizer_environment
# Here the suppressed leaks are listed too, to show what was let through,
# and every stack is unwound in full: the system libraries have no frame
# pointers, and a cut stack hides who made the allocation.
LSAN_OPTIONS="${LSAN_OPTIONS//print_suppressions=0/print_suppressions=1}"
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
if [[ ! -x $VIEWER || ! -x $SERVER ]]; then
    build_sanitized
fi

run_case esc_tcp 0 0 esc companion raw 0 0
run_case esc_udp 1 0 esc companion diff 0 1
for framing in raw diff compressed multipart; do
    run_case "server_closed_$framing" 0 1 - companion "$framing" 12 0
done
run_case no_server 0 1 -
for kind in raw_past_limits record_past_image undecodable_image negative_content_length closed_inside_image \
    dicom_preamble_only; do
    run_case "failed_frame_$kind" 0 1 - bad_frame_server "$kind"
done

echo
echo "Viewer exits under the sanitizers (output in $RESULTS/):"
printf '%s\n' "${REPORT[@]}"
exit "$FAILED"
