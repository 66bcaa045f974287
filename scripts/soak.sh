#!/usr/bin/env bash
# Soak run: the real viewer against one long mixed stream for a set time,
# its resident memory, open descriptors and CPU sampled every second.
#
# Usage: scripts/soak.sh [SECONDS]     (default 1200: twenty minutes)
#
# The stream (bench/soak_stream.cpp) sends every framing in turn, changes
# the picture size every 100 frames, and checks the screen against what the
# viewer must show every 5 seconds. The viewer runs with the README's
# settings but for windowresize (1) on a private Xvfb display. Installs what
# is missing and builds build/ first.
#
# Prints a summary: frames, checks, the memory after the warm-up (the first
# minute, or the first third of a shorter run) and at the end, descriptors,
# CPU. Fails (status 1) when a check found the screen wrong, the viewer
# ended other than with status 1 once the stream closed, or the number of
# open descriptors changed after the warm-up. The memory figures are
# printed, not judged: the target is growth below 1 MiB after the warm-up.
# The samples go to build/soak.csv; with gnuplot installed,
# bench/soak_chart.gp draws the memory curve into build/soak.png.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# One run on the current display; the samples go to $1.
soak_on_display()
{
    local samples=$1 duration=$2
    local work stream_pid viewer_pid port
    work="$(mktemp -d /tmp/quillvane-soak.XXXXXX)"
    trap 'kill "${stream_pid:-}" "${viewer_pid:-}" 2>/dev/null || true; rm -rf "$work"' RETURN

    "$BUILD_DIR/soak_stream" "$duration" >"$work/stream.out" 2>"$work/stream.err" &
    stream_pid=$!
    port="$(reported_port "$work/stream.err" "$stream_pid")" || {
        echo "soak.sh: the stream did not start: $(cat "$work/stream.err")" >&2
        return 1
    }
    write_settings "$work/QuillvaneCli.txt" 127.0.0.1 "$port" 640 480 5 100 0 1
    (cd "$work" && exec "$BUILD_DIR/QuillvaneCli" >"$work/viewer.out" 2>"$work/viewer.err") &
    viewer_pid=$!
    # A key ends the viewer's 5 s start-up pause.
    xdotool search --sync --name '^Client$' windowfocus --sync key space >/dev/null 2>&1 || true

    local ticks_per_second second=0 rss fds ticks
    ticks_per_second="$(getconf CLK_TCK)"
    echo "second,rss_kb,fds,cpu_seconds" >"$samples"
    while kill -0 "$viewer_pid" 2>/dev/null && kill -0 "$stream_pid" 2>/dev/null; do
        rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$viewer_pid/status" 2>/dev/null)" || break
        fds="$(find "/proc/$viewer_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
        ticks="$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$viewer_pid/stat" 2>/dev/null)" || break
        # A viewer caught while it exits has closed even its standard
        # descriptors: that look is not a sample.
        [[ -n $rss ]] && ((fds > 0)) || break
        echo "$second,$rss,$fds,$(awk -v t="$ticks" -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", t / hz }')" \
            >>"$samples"
        second=$((second + 1))
        sleep 1
    done

    local stream_status=0 viewer_status=0
    wait "$stream_pid" || stream_status=$?
    wait "$viewer_pid" || viewer_status=$?
    stream_pid="" viewer_pid=""
    echo "stream: $(cat "$work/stream.out") (status $stream_status)"
    sed 's/^/stream: /' "$work/stream.err" | grep -v 'soak stream on' || true
    if ((viewer_status == 1)) && [[ ! -s $work/viewer.out ]]; then
        echo "viewer: ended as it must when the stream closes the link (status 1, no message)"
    else
        echo "viewer: status $viewer_status, printed: [$(tr '\n' ' ' <"$work/viewer.out")]"
    fi

    local failed=0
    if ((stream_status != 0)); then
        echo "FAIL: the screen was wrong at a check, or the link broke"
        failed=1
    fi
    # The stream closes the link at its end; the viewer ends with status 1
    # and says nothing, as for any server that closes.
    if ((viewer_status != 1)) || [[ -s $work/viewer.out ]]; then
        echo "FAIL: the viewer should end with status 1 and no message when the stream closes"
        failed=1
    fi
    summarise "$samples" "$duration" || failed=1
    return "$failed"
}

# The samples' summary; fails when the descriptors changed after the warm-up.
summarise()
{
    local samples=$1 duration=$2 warm_up
    warm_up=$((duration / 3 < 60 ? duration / 3 : 60))
    awk -F, -v warm="$warm_up" '
        NR == 1 { next }
        { n++; last_second = $1; last_rss = $2; last_cpu = $4 }
        $1 == warm { warm_rss = $2; warm_cpu = $4; fd_min = fd_max = $3 }
        $1 > warm { if ($2 > peak) peak = $2; if ($3 < fd_min) fd_min = $3; if ($3 > fd_max) fd_max = $3 }
        END {
            if (warm_rss == "" || last_second <= warm) {
                print "FAIL: too few samples (" n ") for a warm-up of " warm " s"
                exit 1
            }
            printf "samples: %d s; after the %d s warm-up: resident %.1f MiB, at the end %.1f MiB, peak %.1f MiB\n",
                   n, warm, warm_rss / 1024, last_rss / 1024, peak / 1024
            printf "memory growth after the warm-up: %+.0f KiB (target: under 1024)\n", last_rss - warm_rss
            printf "open descriptors after the warm-up: %d to %d\n", fd_min, fd_max
            printf "CPU: %.1f %% of a core after the warm-up\n", 100 * (last_cpu - warm_cpu) / (last_second - warm)
            if (fd_min != fd_max) { print "FAIL: the number of open descriptors changed"; exit 1 }
        }' "$samples"
}

if [[ ${1:-} == --on-display ]]; then
    soak_on_display "$2" "$3"
    exit
fi

duration="${1:-1200}"
if ! [[ $duration =~ ^[0-9]+$ ]] || ((duration < 10)); then
    echo "usage: scripts/soak.sh [SECONDS]   (at least 10)" >&2
    exit 2
fi
install_missing_packages
build_project >/dev/null
samples="$BUILD_DIR/soak.csv"
echo "Soak: the viewer against a mixed stream for $duration s"
status=0
on_private_display bash "${BASH_SOURCE[0]}" --on-display "$samples" "$duration" || status=$?
if command -v gnuplot >/dev/null; then
    gnuplot -e "samples='$samples'; chart='$BUILD_DIR/soak.png'" "$ROOT/bench/soak_chart.gp" &&
        echo "memory curve: $BUILD_DIR/soak.png"
else
    echo "no gnuplot: the memory curve is not drawn (samples in $samples)"
fi
exit "$status"
