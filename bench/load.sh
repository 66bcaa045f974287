#!/usr/bin/env bash
# The companion server under load from many viewers at once: for 1, 8 and
# 32 viewers of its moving test pattern (640x480, 25 fps), as multipart JPEG
# and as raw frames, the frames each viewer gets, the server's CPU per frame
# sent and per picture made, and its peak memory; then each again with one
# viewer stopped (SIGSTOP) for the middle 20 s of the run, to show that the
# others keep their frames.
#
# Usage: bench/load.sh [--seconds S] [--viewers "1 8 32"] [--framings "multipart raw"]
#                      [--udp] [--markdown FILE] [--server PATH] [--no-build]
#
#   --seconds S     length of each run (default 60); the stop lasts 20 s, or
#                   half the run when that is shorter
#   --viewers LIST  viewer counts (default "1 8 32")
#   --framings LIST any of raw, diff, compressed, multipart (default
#                   "multipart raw"); compressed and multipart use JPEG
#   --udp           serve over UDP: every viewer greets twice with HELLO
#   --markdown FILE also write the table to FILE as markdown
#   --server PATH   run this server instead of the build's
#   --no-build      use the build as it is (default: install what is missing
#                   and bring QuillvaneSrv, QuillvaneCli and load_viewers up
#                   to date in build/)
#
# Each run starts the server (--source pattern --size 640x480 --fps 25
# --framing F --port 0 --max-viewers N --stamp-log FILE), then the real
# viewers, build/QuillvaneCli, each in a folder of its own with its settings
# file, on a private Xvfb display (2 of them when N > 2, else 1; a space in
# each window ends its start-up pause), then the rest of the N viewers as
# light ones in one load_viewers process (bench/load_viewers.cpp), which
# connects them 20 ms apart (a burst of connections overruns a short listen
# queue, and those it had no room for come a second or more late), reads
# every frame as the viewer does without showing it, and counts the frames
# for S seconds from the moment all are connected; the server's figures are
# taken over the same span. A stopped run has one more load_viewers process of
# one viewer, one of the N, which is stopped with SIGSTOP for the middle of
# the run and continued after. A server that does not know --max-viewers
# runs without it (one line says so); it then serves one viewer at a time
# and the others wait for their turn.
#
# Prints, for each run, the frames of every viewer, then one table:
#   frames per viewer  min / median / max over the light viewers that were
#                      not stopped (exact counts); where there are none,
#                      over the real viewers
#   % of expected      the minimum against 25 x S frames
#   CPU per frame      the server's user + system time over the S seconds
#                      (/proc/PID/stat), over the frames sent meanwhile: the
#                      lines written to its --stamp-log, one per frame sent
#                      to a viewer
#   CPU per picture    the same time over the pictures made meanwhile: the
#                      span of the frame numbers on those lines, as every
#                      viewer's copy of a picture carries the picture's
#                      number, given in the order the pictures are made
#                      (--stamp-log implies --stamp, which draws the number
#                      into each picture: a little work per picture)
#   peak memory        the server's VmHWM at the end
#   real viewers       whether each ran to the end and its frames: its
#                      connection's received bytes (ss) over the light
#                      viewers' mean frame size, so "≈"; a lone real viewer
#                      and no light one gets the server's count of frames
#                      sent; UDP gives no received bytes
#   stopped one        the stopped viewer's own frames, or when it was dropped
# Takes about (S + 5) seconds a run: 12 runs by default, some 13 minutes.
# Not part of the test suite; run it on a quiet machine.

set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

RUN_SECONDS=60
VIEWER_COUNTS="1 8 32"
FRAMINGS="multipart raw"
UDP=0
MARKDOWN=""
SERVER="$BUILD_DIR/QuillvaneSrv"
BUILD=1
ON_DISPLAY=0
ARGS=("$@")
while (($# > 0)); do
    case $1 in
        --seconds) RUN_SECONDS=$2; shift 2 ;;
        --viewers) VIEWER_COUNTS=$2; shift 2 ;;
        --framings) FRAMINGS=$2; shift 2 ;;
        --udp) UDP=1; shift ;;
        --markdown) MARKDOWN=$(realpath -m "$2"); shift 2 ;;
        --server) SERVER=$(realpath "$2"); shift 2 ;;
        --no-build) BUILD=0; shift ;;
        --on-display) ON_DISPLAY=1; shift ;;
        *) echo "load.sh: unknown argument $1 (see the head of the script)" >&2; exit 2 ;;
    esac
done
VIEWER="$BUILD_DIR/QuillvaneCli"
LIGHT="$BUILD_DIR/load_viewers"
FPS=25
WIDTH=640
HEIGHT=480

if ! [[ $RUN_SECONDS =~ ^[0-9]+$ ]] || ((RUN_SECONDS < 4)); then
    echo "load.sh: --seconds takes a whole number, 4 or more" >&2
    exit 2
fi
for count in $VIEWER_COUNTS; do
    if ! [[ $count =~ ^[0-9]+$ ]] || ((count < 1)); then
        echo "load.sh: bad viewer count: $count" >&2
        exit 2
    fi
done
for framing in $FRAMINGS; do
    case $framing in
        raw | diff | compressed | multipart) ;;
        *) echo "load.sh: unknown framing $framing (raw, diff, compressed, multipart)" >&2; exit 2 ;;
    esac
done

if ((!ON_DISPLAY)); then
    if ((BUILD)); then
        install_missing_packages
        [[ -f $BUILD_DIR/CMakeCache.txt ]] || cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BUILD_DIR" -j "$JOBS" --target QuillvaneSrv QuillvaneCli load_viewers >/dev/null
    else
        # shellcheck disable=SC2034  # install_missing_packages reads it
        PACKAGES=(xvfb xauth xdotool iproute2)
        install_missing_packages >/dev/null
    fi
    for program in "$SERVER" "$VIEWER" "$LIGHT"; do
        [[ -x $program ]] || { echo "load.sh: $program is missing: build first" >&2; exit 1; }
    done
    on_private_display bash "$(realpath "${BASH_SOURCE[0]}")" --on-display "${ARGS[@]}"
    exit
fi

# ---------------------------------------------------------------------------
# Looking at processes

TICKS_PER_SECOND="$(getconf CLK_TCK)"

# User + system clock ticks of a process so far (the name in parentheses may
# hold spaces: the fields are counted after it).
cpu_ticks()
{
    awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Whether PID runs: a process that ended stays a zombie until waited for.
running()
{
    local state
    state="$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null || true)"
    [[ -n $state && $state != Z ]]
}

peak_memory_kb()
{
    sed -nE 's/^VmHWM:\s+([0-9]+) kB/\1/p' "/proc/$1/status" 2>/dev/null || true
}

# Bytes received so far on the TCP connection of process PID to PORT: 0
# when it has none.
received_bytes()
{
    local pid=$1 port=$2 bytes
    bytes="$(ss -tinpH "( dport = :$port )" 2>/dev/null |
        awk -v owner="pid=$pid," 'index($0, owner) { found = 1; next }
            found { if (match($0, /bytes_received:[0-9]+/)) print substr($0, RSTART + 15, RLENGTH - 15); exit }')"
    echo "${bytes:-0}"
}

stamp_lines()
{
    if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi
}

# The pictures made over lines FROM+1 to TO of a stamp log: pictures are
# numbered in the order they are made, so the span of the numbers counts
# those that went to no viewer too.
pictures_between()
{
    local log=$1 from=$2 to=$3
    ((to > from)) || { echo 0; return; }
    sed -n "$((from + 1)),${to}p" "$log" |
        awk 'NR == 1 { low = high = $1 } $1 < low { low = $1 } $1 > high { high = $1 } END { print high - low + 1 }'
}

# min median max of the numbers given ("- - -" for none); the median is the
# lower middle one for an even count, as load_viewers gives it.
spread()
{
    (($# > 0)) || { echo "- - -"; return; }
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }'
}

# ---------------------------------------------------------------------------
# The real viewers

# Ends the start-up pause of every viewer window up so far (a key other than
# ESC does nothing to a viewer past it), once at least COUNT are up.
press_space_in_windows()
{
    local count=$1 windows=() window tries
    for ((tries = 0; tries < 100; tries++)); do
        mapfile -t windows < <(xdotool search --onlyvisible --name '^Client$' 2>/dev/null || true)
        ((${#windows[@]} >= count)) && break
        sleep 0.1
    done
    for window in "${windows[@]}"; do
        timeout 5 xdotool windowfocus --sync "$window" key space 2>/dev/null || true
    done
}

# Whether the server has taken in at least COUNT viewers, by its log:
#   viewers_taken LOG COUNT
viewers_taken()
{
    (($(grep -cE '^viewer .* (connected|greeted)$' "$1" || true) >= $2))
}

# Whether a load_viewers process has begun its count, by its standard error.
counting_began()
{
    grep -q 'counting for' "$1" 2>/dev/null
}

# ---------------------------------------------------------------------------
# One run

ROWS=()
MAX_VIEWERS_KNOWN=1

# run_case VIEWERS FRAMING STOPPED(0|1)
run_case()
{
    local viewers=$1 framing=$2 stopped=$3
    local dir="$WORK/$viewers-$framing-$stopped"
    mkdir -p "$dir"
    local real=1 light stamps="$dir/stamps.txt" log="$dir/server.log"
    ((viewers > 2)) && real=2
    ((stopped && real > viewers - 1)) && real=$((viewers - 1))
    light=$((viewers - real - stopped))

    local server_args=(--source pattern --size "${WIDTH}x$HEIGHT" --fps "$FPS" --framing "$framing"
        --port 0 --stamp-log "$stamps")
    [[ $framing == compressed || $framing == multipart ]] && server_args+=(--codec jpeg)
    ((MAX_VIEWERS_KNOWN)) && server_args+=(--max-viewers "$viewers")
    ((UDP)) && server_args+=(--udp)
    local stopped_word=no noun=viewers
    ((stopped)) && stopped_word=yes
    ((viewers > 1)) || noun=viewer
    echo "== $viewers $noun, $framing, one stopped: $stopped_word"

    : >"$log"  # there before the server writes it, for reported_port
    "$SERVER" "${server_args[@]}" 2>"$log" &
    local server_pid=$! port
    port="$(reported_port "$log" "$server_pid")" || {
        echo "   no server: $(tail -n 1 "$log")"
        wait "$server_pid" 2>/dev/null || true
        ROWS+=("$viewers|$framing|$stopped_word|no server: $(tail -n 1 "$log")|||||")
        return 0
    }

    local real_pids=() i
    for ((i = 1; i <= real; i++)); do
        mkdir -p "$dir/real-$i"
        write_settings "$dir/real-$i/QuillvaneCli.txt" 127.0.0.1 "$port" "$WIDTH" "$HEIGHT" 5 100 "$UDP" 0
        (cd "$dir/real-$i" && exec "$VIEWER" >"$dir/real-$i/stdout.txt" 2>"$dir/real-$i/stderr.txt") &
        real_pids+=("$!")
        press_space_in_windows "$i"
        wait_for 15 viewers_taken "$log" "$i" || true
    done

    # The light viewers and the measured span.
    local light_pid="" stopped_pid="" udp_flag=()
    ((UDP)) && udp_flag=(--udp)
    if ((stopped)); then
        "$LIGHT" --port "$port" --viewers 1 --seconds "$RUN_SECONDS" --label stopped "${udp_flag[@]}" \
            >"$dir/stopped.txt" 2>"$dir/stopped.err" &
        stopped_pid=$!
    fi
    if ((light > 0)); then
        "$LIGHT" --port "$port" --viewers "$light" --seconds "$RUN_SECONDS" "${udp_flag[@]}" \
            >"$dir/light.txt" 2>"$dir/light.err" &
        light_pid=$!
    fi
    # The span measured begins when the light viewers begin their count,
    # once every one of them is connected.
    [[ -z $light_pid ]] || wait_for 15 counting_began "$dir/light.err" || true
    local ticks0 lines0 bytes0=() pid
    ticks0="$(cpu_ticks "$server_pid")"
    lines0="$(stamp_lines "$stamps")"
    for pid in "${real_pids[@]}"; do bytes0+=("$(received_bytes "$pid" "$port")"); done
    local started=$SECONDS
    if ((stopped)); then
        local pause=$((RUN_SECONDS / 2 < 20 ? RUN_SECONDS / 2 : 20))
        sleep "$(((RUN_SECONDS - pause) / 2))"
        kill -STOP "$stopped_pid"
        sleep "$pause"
        kill -CONT "$stopped_pid"
    fi
    [[ -z $light_pid ]] || wait "$light_pid" || true
    [[ -z $stopped_pid ]] || wait "$stopped_pid" || true
    local left=$((RUN_SECONDS - (SECONDS - started)))
    ((left <= 0)) || sleep "$left"

    local ticks1 lines1 peak_kb bytes1=() alive=()
    ticks1="$(cpu_ticks "$server_pid")"
    lines1="$(stamp_lines "$stamps")"
    peak_kb="$(peak_memory_kb "$server_pid")"
    for pid in "${real_pids[@]}"; do
        bytes1+=("$(received_bytes "$pid" "$port")")
        if running "$pid"; then alive+=(1); else alive+=(0); fi
    done

    # Everything ends; the viewers that ended before give their status.
    local statuses=() status
    for pid in "${real_pids[@]}"; do
        status=running
        if running "$pid"; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        else
            wait "$pid" && status=0 || status=$?
        fi
        statuses+=("$status")
    done
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true

    # The light viewers' counts, and their mean frame size.
    local light_frames=() stopped_text="no" frames bytes total_frames=0 total_bytes=0 line
    if [[ -n $light_pid ]]; then
        while read -r line; do
            [[ $line =~ ^viewer\ [0-9]+:\ ([0-9]+)\ frames,\ ([0-9]+)\ bytes ]] || continue
            frames=${BASH_REMATCH[1]} bytes=${BASH_REMATCH[2]}
            light_frames+=("$frames")
            total_frames=$((total_frames + frames)) total_bytes=$((total_bytes + bytes))
        done <"$dir/light.txt"
        grep -E '^viewer [0-9]+: .*ended:' "$dir/light.txt" | sed 's/^/   light /' || true
    fi
    if [[ -n $stopped_pid ]]; then
        line="$(grep -E '^stopped 1:' "$dir/stopped.txt" || true)"
        if [[ $line =~ ^stopped\ 1:\ ([0-9]+)\ frames,\ ([0-9]+)\ bytes(.*) ]]; then
            frames=${BASH_REMATCH[1]} bytes=${BASH_REMATCH[2]}
            if [[ ${BASH_REMATCH[3]} == *ended:* ]]; then
                stopped_text="yes: ended after $frames frames"
                echo "   stopped viewer${BASH_REMATCH[3]#;}"
            else
                stopped_text="yes: $frames frames"
            fi
            if ((total_frames == 0)); then
                total_frames=$frames total_bytes=$bytes
            fi
        else
            stopped_text="yes: no report"
        fi
    fi

    # The real viewers' frames, as well as can be told.
    local real_frames=() real_text=() sent=$((lines1 - lines0)) estimate told
    for ((i = 0; i < real; i++)); do
        estimate="" told=""
        if ((real == 1 && light == 0 && !stopped)); then
            estimate=$sent told="$sent frames sent to it"
        elif ((!UDP && total_frames > 0 && alive[i] && bytes1[i] >= bytes0[i])); then
            estimate="$(awk -v b="$((bytes1[i] - bytes0[i]))" -v f="$total_frames" -v t="$total_bytes" \
                'BEGIN { printf "%.0f", b * f / t }')"
            told="≈$estimate frames"
        fi
        [[ -z $estimate ]] || real_frames+=("$estimate")
        if [[ ${statuses[i]} == running ]]; then
            real_text+=("ran on${told:+, $told}")
        else
            real_text+=("ended with status ${statuses[i]}${told:+, $told}")
        fi
    done

    local counted=("${light_frames[@]}") from="light"
    if ((${#counted[@]} == 0)); then
        counted=("${real_frames[@]}") from="real"
    fi
    local min median max expected=$((FPS * RUN_SECONDS)) percent="-"
    read -r min median max < <(spread "${counted[@]}")
    [[ $min == - ]] || percent="$(awk -v m="$min" -v e="$expected" 'BEGIN { printf "%.1f", 100 * m / e }')"

    local ticks=$((ticks1 - ticks0)) pictures per_frame="-" per_picture="-" peak="-"
    pictures="$(pictures_between "$stamps" "$lines0" "$lines1")"
    ((sent == 0)) || per_frame="$(awk -v t="$ticks" -v n="$sent" -v hz="$TICKS_PER_SECOND" \
        'BEGIN { printf "%.2f", 1000 * t / hz / n }')"
    ((pictures == 0)) || per_picture="$(awk -v t="$ticks" -v n="$pictures" -v hz="$TICKS_PER_SECOND" \
        'BEGIN { printf "%.2f", 1000 * t / hz / n }')"
    [[ -z $peak_kb ]] || peak="$(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }')"

    local real_column
    real_column="$(printf '%s; ' "${real_text[@]}")"
    real_column="${real_column%; }"
    [[ -n $real_column ]] || real_column=none
    echo "   light viewers' frames: ${light_frames[*]:-none}"
    [[ -z $light_pid ]] || echo "   light viewers' own cost: $(sed -nE 's/^load_viewers: (.* of CPU).*/\1/p' "$dir/light.err")"
    echo "   real viewers: $real_column"
    echo "   stopped one: $stopped_text"
    echo "   server: $sent frames sent, $pictures pictures, $((ticks * 1000 / TICKS_PER_SECOND)) ms CPU in" \
        "the $RUN_SECONDS s; at its end: $(grep -E '^sent [0-9]+ frames' "$log" | tail -n 1 || true)"
    # Its errors, and what befell a viewer beside coming and going (all
    # leave at the end).
    grep -E '^QuillvaneSrv: |^viewer ' "$log" | grep -vE ' (connected|greeted)$| left; ' |
        sed 's/^/   server: /' || true
    [[ $from == real && $min != - ]] && real_column+=" (frames per viewer from these)"
    ROWS+=("$viewers|$framing|$stopped_text|$min / $median / $max|$percent|$per_frame|$per_picture|$peak|$real_column")
}

# ---------------------------------------------------------------------------
# The table

HEAD=(viewers framing "stopped one?" "frames per viewer min / median / max" "% of expected"
    "server CPU ms per frame sent" "server CPU ms per picture" "server peak MiB" "real viewers")

print_table()
{
    local row
    echo
    echo "Expected frames per viewer: $((FPS * RUN_SECONDS)) ($FPS fps x $RUN_SECONDS s), $([[ $UDP == 1 ]] && echo UDP || echo TCP)"
    {
        (IFS='|'; echo "${HEAD[*]}")
        for row in "${ROWS[@]}"; do echo "$row"; done
    } | column -t -s '|' -o '  '
    if [[ -n $MARKDOWN ]]; then
        {
            echo "Expected frames per viewer: $((FPS * RUN_SECONDS)) ($FPS fps x $RUN_SECONDS s)," \
                "$([[ $UDP == 1 ]] && echo UDP || echo TCP)."
            echo
            printf '| %s ' "${HEAD[@]}"
            echo '|'
            printf '|---%.0s' "${HEAD[@]}"
            echo '|'
            for row in "${ROWS[@]}"; do echo "| ${row//|/ | } |"; done
        } >"$MARKDOWN"
        echo "markdown: $MARKDOWN"
    fi
}

WORK="$(mktemp -d /tmp/quillvane-load.XXXXXX)"
trap 'jobs -p | xargs -r kill -CONT 2>/dev/null || true; jobs -p | xargs -r kill 2>/dev/null || true; rm -rf "$WORK"' EXIT

# The whole help text first: grep -q would stop reading it half-way, and the
# server, cut off, would fail the pipe.
SERVER_HELP="$("$SERVER" --help 2>&1 || true)"
if [[ $SERVER_HELP != *--max-viewers* ]]; then
    MAX_VIEWERS_KNOWN=0
    echo "load.sh: $SERVER does not know --max-viewers; it runs without it (one viewer at a time: the others wait)"
fi
for framing in $FRAMINGS; do
    for viewers in $VIEWER_COUNTS; do
        run_case "$viewers" "$framing" 0
        run_case "$viewers" "$framing" 1
    done
done
print_table
