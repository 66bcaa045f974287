#!/usr/bin/env bash
# The real viewer and server on a shaped network: delay, jitter, loss, a rate
# limit and an outage over TCP, loss, duplication and reordering over UDP.
#
# Usage (as root): scripts/network.sh [--seconds N] [--quick] [--only REGEX]
#                  [--markdown FILE] [--stall] [--check]
#                  [--server PATH --viewer PATH]
#
# Makes a network namespace of its own (its loopback at MTU 1500, deleted on
# every way out) and runs in it, all on 127.0.0.1: an Xvfb, QuillvaneSrv
# serving a folder of four known 640x480 pictures at 25 fps, scripts/relay.py
# between server and viewer where the condition needs it (this kernel has no
# netem: delay, jitter, rate, outage, duplication and reordering are the
# relay's), an nftables rule that drops packets at random for loss (real loss,
# with the kernel's retransmission on TCP and fragments lost on UDP), and
# QuillvaneCli. Each condition runs N seconds (default 30; the outage
# condition as long as the outage needs). Once a second it takes a screenshot
# of the window's image area; afterwards each is compared with the four
# pictures (exactly, or within JPEG's tolerance for JPEG framings): a torn or
# mixed frame matches none. Prints one table row per condition: frames sent
# (the server's count), screenshots checked and wrong, the viewer's exit
# status and message (or "running" when it lasted), its peak memory (VmHWM).
#
#   --quick        four conditions for 10 s each (about a minute)
#   --only REGEX   only the conditions whose name matches
#   --markdown F   also write the table to F as markdown
#   --check        the test suite's check: one condition (TCP, raw, 20 ms
#                  delay through the relay, 1 % loss through nftables) for
#                  10 s; status 1 unless the viewer lasted, showed frames
#                  and no screenshot was wrong
#   --server P, --viewer P
#                  run these programs instead of building build/
#   --stall        instead: the longest stop (SIGSTOP, then SIGCONT) of a UDP
#                  viewer of raw 640x480 frames it survives, with
#                  net.core.rmem_max at the Linux default 212992, at 4194304
#                  and at 33554432 (a host-wide setting, restored on the way
#                  out; "none": it did not last 6 s even unstopped);
#                  QUILLVANE_OLD_VIEWER=PATH measures another viewer binary
#                  beside the built one
#
# QUILLVANE_KEEP_WRONG=DIR keeps the screenshots that matched no picture.
#
# Without root, without `ip` or `nft`, or where a namespace cannot be made,
# it prints one line saying so and ends with status 0. Packages: iproute2,
# nftables, python3, plus the build's (xvfb, xdotool, imagemagick).

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_EACH=30
QUICK=0
ONLY=""
MARKDOWN=""
STALL=0
CHECK=0
SERVER=""
VIEWER=""
while (($# > 0)); do
    case $1 in
        --seconds) SECONDS_EACH=$2; shift 2 ;;
        --seconds=*) SECONDS_EACH=${1#*=}; shift ;;
        --quick) QUICK=1; SECONDS_EACH=10; shift ;;
        --only) ONLY=$2; shift 2 ;;
        --markdown) MARKDOWN=$2; shift 2 ;;
        --stall) STALL=1; shift ;;
        --check) CHECK=1; SECONDS_EACH=10; shift ;;
        --server) SERVER=$2; shift 2 ;;
        --viewer) VIEWER=$2; shift 2 ;;
        *) echo "network.sh: unknown argument $1 (see the head of the script)" >&2; exit 2 ;;
    esac
done

skip()
{
    echo "network.sh: skipped: $*"
    exit 0
}

[[ $(id -u) -eq 0 ]] || skip "needs root to make a network namespace"
for tool in ip nft Xvfb xdotool import compare python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

NS="quillvane-net-$$"
WORK="$(mktemp -d /tmp/quillvane-network.XXXXXX)"
RMEM_SAVED=""
cleanup()
{
    local pid
    for pid in $(ip netns pids "$NS" 2>/dev/null); do
        kill -9 "$pid" 2>/dev/null || true
    done
    ip netns del "$NS" 2>/dev/null || true
    if [[ -n $RMEM_SAVED ]]; then
        sysctl -q -w net.core.rmem_max="$RMEM_SAVED" || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS" 2>/dev/null || skip "cannot make a network namespace here"
ip netns exec "$NS" ip link set lo up mtu 1500
in_ns() { ip netns exec "$NS" "$@"; }

if [[ -z $SERVER || -z $VIEWER ]]; then
    build_project >/dev/null
    SERVER="$BUILD_DIR/QuillvaneSrv"
    VIEWER="$BUILD_DIR/QuillvaneCli"
fi
RELAY="$ROOT/scripts/relay.py"

# ---------------------------------------------------------------------------
# The pictures: one background, a 200x200 square of a colour of its own at a
# place of its own in each, so that consecutive pictures differ in about a
# quarter of the pixels (diff framing sends changes, not whole pictures) and
# a frame half drawn over another matches neither.

PICTURES="$WORK/pictures"
mkdir -p "$PICTURES"
make_pictures()
{
    local i colours=(red lime blue yellow) x=(20 420 20 420) y=(20 20 260 260)
    for i in 0 1 2 3; do
        convert -size 640x480 gradient:gray20-gray80 \
            -fill "${colours[i]}" -draw "rectangle ${x[i]},${y[i]} $((x[i] + 199)),$((y[i] + 199))" \
            -fill white -pointsize 60 -annotate +260+260 "$i" PNG24:"$PICTURES/picture$i.png"
    done
}
make_pictures

# A display number no other X server on the machine holds.
DISPLAY_NUMBER=$((100 + $$ % 400))
while [[ -e /tmp/.X$DISPLAY_NUMBER-lock || -e /tmp/.X11-unix/X$DISPLAY_NUMBER ]]; do
    DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1))
done
ip netns exec "$NS" Xvfb ":$DISPLAY_NUMBER" -screen 0 1024x768x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
disown
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 50); do
    in_ns xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done
in_ns xdpyinfo >/dev/null 2>&1 || skip "Xvfb did not start in the namespace"

# ---------------------------------------------------------------------------
# One condition

# Starts the server: start_server LOG ARGS...; sets SERVER_PID and
# SERVER_PORT. (Not in a command substitution, which would wait for the
# server's end.)
start_server()
{
    local log=$1
    shift
    ip netns exec "$NS" "$SERVER" --source "images:$PICTURES" --fps 25 --port 0 "$@" >/dev/null 2>"$log" &
    SERVER_PID=$!
    SERVER_PORT="$(reported_port "$log" "$SERVER_PID")"
}

# Starts the relay: start_relay LOG ARGS...; sets RELAY_PID and RELAY_PORT.
start_relay()
{
    local log=$1 tries
    shift
    ip netns exec "$NS" python3 "$RELAY" "$@" >/dev/null 2>"$log" &
    RELAY_PID=$!
    for ((tries = 0; tries < 100; tries++)); do
        RELAY_PORT="$(sed -nE 's/^relay on (tcp|udp) 127\.0\.0\.1:([0-9]+).*/\2/p' "$log")"
        [[ -n $RELAY_PORT ]] && return 0
        sleep 0.1
    done
    return 1
}

# Drops PERMILLE of the packets of PROTOCOL that reach the namespace's
# loopback (every packet crosses it once), or none for 0.
set_loss()
{
    local protocol=$1 permille=$2
    in_ns nft delete table inet quillvane_loss 2>/dev/null || true
    ((permille > 0)) || return 0
    in_ns nft -f - <<EOF
table inet quillvane_loss {
    chain input {
        type filter hook input priority 0; policy accept;
        meta l4proto $protocol numgen random mod 1000 < $permille drop
    }
}
EOF
}

# Whether PID runs: a viewer that ended stays a zombie until waited for.
running()
{
    local state
    state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || true)"
    [[ -n $state && $state != Z ]]
}

peak_memory()
{
    sed -nE 's/^VmHWM:\s+([0-9]+) kB/\1/p' "/proc/$1/status" 2>/dev/null || true
}

# Whether the screenshot matches one of the pictures: exactly, or for JPEG
# with at most 1 % of the pixels more than 12 % off (quality 85 moves no
# pixel that far in these flat pictures; a misplaced square moves 13 %).
matches_a_picture()
{
    local shot=$1 jpeg=$2 picture differing
    for picture in "$PICTURES"/*.png; do
        if ((jpeg)); then
            differing="$(compare -metric AE -fuzz 12% "$shot" "$picture" null: 2>&1 || true)"
            [[ ${differing%% *} =~ ^[0-9.e+]+$ ]] && awk -v d="${differing%% *}" 'BEGIN { exit !(d <= 3072) }' && return 0
        else
            differing="$(compare -metric AE "$shot" "$picture" null: 2>&1 || true)"
            [[ ${differing%% *} == 0 ]] && return 0
        fi
    done
    return 1
}

# A screenshot that is one flat colour: the window before its first frame
# (or none at all), not a frame shown wrong.
blank()
{
    [[ $(convert "$1" -format '%k' info:) -le 1 ]]
}

ROWS=()
row()
{
    ROWS+=("$(printf '%s|' "$@")")
    printf '%-34s %-10s %8s %7s %7s  %-9s %-48s %9s\n' "$@"
}
header()
{
    printf '%-34s %-10s %8s %7s %7s  %-9s %-48s %9s\n' condition framing sent checked wrong status message "peak kB"
}

# run_condition NAME TRANSPORT FRAMING SECONDS LOSS_PERMILLE "RELAY ARGS" SERVER ARGS...
run_condition()
{
    local name=$1 transport=$2 framing=$3 seconds=$4 loss=$5 relay_args=$6
    shift 6
    [[ -z $ONLY || $name =~ $ONLY ]] || return 0
    local dir="$WORK/run" udp=0 port viewer_port jpeg=0 protocol=tcp
    rm -rf "$dir"
    mkdir -p "$dir/shots"
    [[ $transport == udp ]] && { udp=1; protocol=udp; }
    [[ $framing == raw || $framing == diff ]] || jpeg=1
    local server_args=(--framing "$framing" "$@")
    ((udp)) && server_args+=(--udp)
    start_server "$dir/server.log" "${server_args[@]}" || { row "$name" "$framing" - - - "no server" "" -; return 0; }
    port=$SERVER_PORT
    viewer_port=$port
    RELAY_PID=""
    if [[ -n $relay_args ]]; then
        # shellcheck disable=SC2086
        start_relay "$dir/relay.log" "$transport" --listen 0 --upstream "$port" $relay_args ||
            { row "$name" "$framing" - - - "no relay" "" -; return 0; }
        viewer_port=$RELAY_PORT
    fi
    set_loss "$protocol" "$loss"
    write_settings "$dir/QuillvaneCli.txt" 127.0.0.1 "$viewer_port" 640 480 5 100 "$udp" 0
    (cd "$dir" && exec ip netns exec "$NS" "$VIEWER" >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
    local viewer=$! window="" i peak=0 p
    for ((i = 0; i < 100; i++)); do
        window="$(in_ns xdotool search --onlyvisible --name '^Client$' 2>/dev/null | head -1 || true)"
        [[ -n $window ]] && break
        sleep 0.1
    done
    [[ -n $window ]] && in_ns xdotool windowfocus --sync "$window" key space 2>/dev/null || true
    local viewer_pid
    viewer_pid="$(pgrep -P "$viewer" -x QuillvaneCli || echo "$viewer")"
    for ((i = 0; i < seconds; i++)); do
        sleep 1
        running "$viewer_pid" || break
        p="$(peak_memory "$viewer_pid")"
        [[ -n $p ]] && peak=$p
        in_ns import -window root -crop 640x480+0+0 +repage "$dir/shots/$i.png" 2>/dev/null || true
    done
    local status=running
    if running "$viewer_pid"; then
        kill "$viewer_pid" 2>/dev/null || true
        wait "$viewer" 2>/dev/null || true
    else
        wait "$viewer" && status=0 || status=$?
    fi
    kill -INT "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    [[ -n $RELAY_PID ]] && { kill -INT "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; }
    set_loss "$protocol" 0
    local sent checked=0 wrong=0 shot
    sent="$(frames_reported "$dir/server.log")"
    for shot in "$dir"/shots/*.png; do
        [[ -e $shot ]] || continue
        if matches_a_picture "$shot" "$jpeg"; then
            :
        elif ! blank "$shot"; then
            wrong=$((wrong + 1))
            if [[ -n ${QUILLVANE_KEEP_WRONG:-} ]]; then
                mkdir -p "$QUILLVANE_KEEP_WRONG"
                cp "$shot" "$QUILLVANE_KEEP_WRONG/${name// /_}-$framing-$(basename "$shot")"
            fi
        else
            continue  # no frame: before the first, or the window gone
        fi
        checked=$((checked + 1))
    done
    row "$name" "$framing" "${sent:-0}" "$checked" "$wrong" "$status" "$(head -c 48 "$dir/stdout.txt" | head -1)" "$peak"
}

# ---------------------------------------------------------------------------
# The stall figures

# The longest stop a UDP viewer of raw 640x480 frames at 25 fps survives:
# stall_survived VIEWER; prints the longest of the stops tried that it
# outlived (each on a fresh viewer: stopped 3 s in, continued, alive 3 s on).
stall_survived()
{
    local viewer_binary=$1 ms best=none dir="$WORK/stall" port viewer pid alive
    for ms in 0 20 50 100 200 400 800 1600 3200; do
        rm -rf "$dir" && mkdir -p "$dir"
        start_server "$dir/server.log" --framing raw --udp
        port=$SERVER_PORT
        write_settings "$dir/QuillvaneCli.txt" 127.0.0.1 "$port" 640 480 5 100 1 0
        (cd "$dir" && exec ip netns exec "$NS" "$viewer_binary" >"$dir/stdout.txt" 2>&1) &
        viewer=$!
        sleep 0.5
        local window
        window="$(in_ns timeout 10 xdotool search --sync --onlyvisible --name '^Client$' 2>/dev/null | head -1 || true)"
        [[ -n $window ]] && in_ns xdotool windowfocus --sync "$window" key space 2>/dev/null || true
        pid=$viewer  # the subshell became ip, which became the viewer
        sleep 3
        if ((ms > 0)); then
            kill -STOP "$pid"
            sleep "$(awk -v m="$ms" 'BEGIN { print m / 1000 }')"
            kill -CONT "$pid"
        fi
        sleep 3
        alive=0
        running "$pid" && alive=1
        kill "$pid" 2>/dev/null || true
        wait "$viewer" 2>/dev/null || true
        kill -INT "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        ((alive)) || break
        best="$ms ms"
    done
    echo "$best"
}

if ((STALL)); then
    RMEM_SAVED="$(sysctl -n net.core.rmem_max)"
    viewers=("$VIEWER")
    [[ -n ${QUILLVANE_OLD_VIEWER:-} ]] && viewers=("$QUILLVANE_OLD_VIEWER" "$VIEWER")
    printf '%-40s %12s %14s\n' viewer rmem_max "stall survived"
    for rmem in 212992 4194304 33554432; do
        sysctl -q -w net.core.rmem_max="$rmem"
        for v in "${viewers[@]}"; do
            printf '%-40s %12s %14s\n' "$v" "$rmem" "$(stall_survived "$v")"
        done
    done
    exit 0
fi

# ---------------------------------------------------------------------------
# The conditions

header
TCP_FRAMINGS=(raw diff compressed multipart)
if ((CHECK)); then
    run_condition "tcp delay 20 ms loss 1 %" tcp raw "$SECONDS_EACH" 10 "--delay 20"
    IFS='|' read -r _ _ _ checked wrong status _ <<<"${ROWS[0]}"
    if [[ $status == running && $checked -gt 0 && $wrong -eq 0 ]]; then
        echo "network.sh: the viewer lasted and showed every checked frame right"
        exit 0
    fi
    echo "network.sh: FAILED: viewer status $status, $wrong of $checked screenshots wrong"
    exit 1
elif ((QUICK)); then
    run_condition "tcp delay 50 ms" tcp raw "$SECONDS_EACH" 0 "--delay 50"
    run_condition "tcp loss 1 %" tcp compressed "$SECONDS_EACH" 10 ""
    run_condition "udp 1472 no loss" udp raw "$SECONDS_EACH" 0 "" --datagram-size 1472
    run_condition "udp 1472 reorder 5 %" udp raw "$SECONDS_EACH" 0 "--reorder 5" --datagram-size 1472
else
    for framing in "${TCP_FRAMINGS[@]}"; do
        run_condition "tcp delay 50 ms" tcp "$framing" "$SECONDS_EACH" 0 "--delay 50"
        run_condition "tcp delay 100 +- 20 ms" tcp "$framing" "$SECONDS_EACH" 0 "--delay 100 --jitter 20"
        run_condition "tcp loss 1 %" tcp "$framing" "$SECONDS_EACH" 10 ""
        run_condition "tcp loss 5 %" tcp "$framing" "$SECONDS_EACH" 50 ""
        run_condition "tcp rate 20 Mbit/s" tcp "$framing" "$SECONDS_EACH" 0 "--rate 20"
        run_condition "tcp outage 30 s from 5 s" tcp "$framing" 40 0 "--outage-start 5 --outage-length 30"
    done
    for size in 16384 1472; do
        run_condition "udp $size no loss" udp raw "$SECONDS_EACH" 0 "" --datagram-size "$size"
        run_condition "udp $size loss 0.1 %" udp raw "$SECONDS_EACH" 1 "" --datagram-size "$size"
        run_condition "udp $size duplicate 1 %" udp raw "$SECONDS_EACH" 0 "--duplicate 1" --datagram-size "$size"
        run_condition "udp $size reorder 5 %" udp raw "$SECONDS_EACH" 0 "--reorder 5" --datagram-size "$size"
    done
fi

if [[ -n $MARKDOWN ]]; then
    {
        echo "| condition | framing | frames sent | screenshots | wrong | viewer status | viewer message | peak memory (kB) |"
        echo "|---|---|---:|---:|---:|---|---|---:|"
        for r in "${ROWS[@]}"; do
            echo "| ${r%|} |"
        done
    } >"$MARKDOWN"
fi
