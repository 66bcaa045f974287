# shellcheck shell=bash
# The set-up that the scripts share, sourced by each of them: where the
# repository and the build are, the packages that the build and the tests
# need and how the missing ones are installed, the Release build, the private
# X display, the viewer's settings file, and the sanitized build. Sourcing it
# only defines variables and functions; the caller sets the shell options.
#
# Environment:
#   QUILLVANE_BUILD_DIR  build directory (default: build/ in the repository)
#   JOBS                 parallel build and test jobs (default: nproc)

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLVANE_BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"

# The packages the build and the tests need are named once, in debian/:
# debian/control's Build-Depends (the compiler and build tools, OpenCV,
# FFmpeg's libraries, libjpeg-turbo, GoogleTest), which apt-get build-dep
# installs, and the Depends of the upstream-suite test in
# debian/tests/control (Google Benchmark; the X server, key typing,
# screenshots and window inspection of the window tests; ip and nft for the
# shaped link; ffmpeg and GStreamer's RTSP server for the stream tests),
# which go into PACKAGES. A script that needs another set replaces or
# extends PACKAGES before install_missing_packages, and sets
# BUILD_DEPENDS=0 when it needs no build dependencies.
suite_packages()
{
    awk '
        /^Tests:/ { on = ($2 == "upstream-suite"); depends = 0; next }
        /^[A-Za-z-]+:/ { depends = on && $1 == "Depends:"; sub(/^Depends:/, "") }
        /^$/ { depends = 0 }
        depends { gsub(/,/, " "); for (i = 1; i <= NF; i++) if ($i !~ /^@/) print $i }
    ' "$ROOT/debian/tests/control"
}
mapfile -t PACKAGES < <(suite_packages)
BUILD_DEPENDS=1

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root()
{
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "Not root and no sudo: cannot run: $*" >&2
        return 1
    fi
}

# Installs with apt-get those of PACKAGES that are missing, and debian/
# control's Build-Depends unless they are met (dpkg-checkbuilddeps) or
# BUILD_DEPENDS=0. A ready machine installs nothing and reaches no network.
install_missing_packages()
{
    local missing=() package status build=0
    for package in "${PACKAGES[@]}"; do
        status="$(dpkg -s "$package" 2>/dev/null || true)"
        [[ $status == *"Status: install ok installed"* ]] || missing+=("$package")
    done
    if ((BUILD_DEPENDS)) && ! (cd "$ROOT" && dpkg-checkbuilddeps >/dev/null 2>&1); then
        build=1
    fi
    if ((${#missing[@]} == 0 && build == 0)); then
        echo "All packages present."
        return 0
    fi
    if ((build)); then
        echo "Installing: debian/control's Build-Depends ${missing[*]}"
    else
        echo "Installing: ${missing[*]}"
    fi
    as_root apt-get -o DPkg::Lock::Timeout=900 update
    if ((build)); then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y dpkg-dev
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 build-dep -y "$ROOT/"
    fi
    ((${#missing[@]} == 0)) ||
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y "${missing[@]}"
}

# Configures and builds BUILD_DIR (Release); a build that is up to date is
# left alone.
build_project()
{
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$BUILD_DIR" -j "$JOBS"
}

# Waits up to SECONDS for a condition command to succeed, looking every
# tenth of a second; SECONDS stretch by the factor QUILLVANE_TIME_SCALE
# (default 1), as the window tests' waits do (tests/e2e/harness.h):
#   wait_for SECONDS COMMAND [ARGS...]
wait_for()
{
    local tries i
    tries="$(awk -v s="$1" -v f="${QUILLVANE_TIME_SCALE:-1}" 'BEGIN { f += 0; printf "%d", s * 10 * (f >= 1 ? f : 1) }')"
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Runs a command on an X display of its own: a fresh 1920x1200 Xvfb, whatever
# display the caller has, so that nothing pops up on a desktop and every run
# starts from an empty screen without a window manager. -noreset: an X server
# that resets when its last client leaves refuses the connections that come
# in meanwhile, and a viewer is often the first client after the last one
# left. Returns the command's status.
on_private_display()
{
    xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" "$@"
}

# A window test's viewer and server: viewer_pid, server_pid and WORK_DIR,
# set by the script that runs it.
viewer_ended()
{
    ! kill -0 "$viewer_pid" 2>/dev/null
}

# Ends whatever of the window test still runs and removes WORK_DIR,
# whichever step failed (for an EXIT trap): a process that has ended already
# (a viewer that quit early, one whose status was taken) is no reason to
# leave the others behind.
end_window_test()
{
    local pid
    for pid in "${viewer_pid:-}" "${server_pid:-}"; do
        [[ -n $pid ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK_DIR"
}

# The port that a companion server started with --port 0 names on its
# standard error, in the log file it writes to, once it listens there
# ("... on tcp 127.0.0.1:N; ..." or "... on udp ..."):
#   reported_port LOG PID
# Waits up to 10 s; fails when the server (process PID) ends or stays silent.
reported_port()
{
    local log=$1 pid=$2 port tries
    for ((tries = 0; tries < 100; tries++)); do
        port="$(sed -nE 's/.* on (tcp|udp) 127\.0\.0\.1:([0-9]+).*/\2/p;T;q' "$log")"
        if [[ -n $port ]]; then
            echo "$port"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# The number of frames a companion server last reported in the log of its
# standard error (a progress line, written every few seconds into a file, or
# the count it prints when it ends); "" before the first:
#   frames_reported LOG
frames_reported()
{
    tr '\r' '\n' <"$1" | sed -nE 's/^([0-9]+) frames sent.*/\1/p; s/^sent ([0-9]+) frames, .*/\1/p' | tail -n 1
}

# The Wine loader: wine64 from the wine64 package, or wine. Fails when there
# is none.
find_wine()
{
    local candidate
    for candidate in wine64 /usr/lib/wine/wine64 wine; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# Types a key into the window "Client", looking it up afresh each try: Wine
# may replace the first X window it shows for a new one. Fails after 10 s.
press_in_window()
{
    local window tries
    for ((tries = 0; tries < 100; tries++)); do
        window="$(xdotool search --onlyvisible --name '^Client$' 2>/dev/null | head -n 1 || true)"
        [[ -n $window ]] && xdotool key --window "$window" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Writes the viewer's settings file:
#   write_settings [--commented | --heading TEXT] FILE address port width
#                  height captureperiod timeout udp windowresize
# The eight values go one to a line, in the order the viewer reads them.
# --commented puts a comment line before each value (and a note on the
# format at the top); --heading puts one comment line "% TEXT" first.
write_settings()
{
    local commented=0 heading=""
    while (($# > 0)) && [[ $1 == --* ]]; do
        case $1 in
            --commented)
                commented=1
                shift
                ;;
            --heading)
                heading=$2
                shift 2
                ;;
            *)
                echo "write_settings: unknown option $1" >&2
                return 2
                ;;
        esac
    done
    if (($# != 9)); then
        echo "write_settings: a file and eight values needed, got $# arguments" >&2
        return 2
    fi
    local file=$1 address=$2 port=$3 width=$4 height=$5 period=$6 timeout=$7 udp=$8 resize=$9
    {
        if [[ -n $heading ]]; then
            printf '%% %s\n' "$heading"
        fi
        if ((commented)); then
            printf '%s\n' \
                "% Quillvane viewer settings: eight value lines, in this order." \
                "% Lines beginning with '%', '#' or '//' are comments." \
                "%" \
                "% Server IPv4 address" "$address" \
                "% Server port" "$port" \
                "% Window image area: width, then height, in pixels" "$width" "$height" \
                "% Key wait after each frame, in ms (0: wait for a key before each frame)" "$period" \
                "% Wait for data, in ms, before polling again. Better above 0: with 0 the" \
                "% viewer polls without pause and keeps a core busy while no frame comes;" \
                "% the wait ends as soon as data arrives, so it adds no delay." "$timeout" \
                "% 1: UDP datagrams; 0: TCP stream" "$udp" \
                "% 1: the window follows the size of the frames" "$resize"
        else
            printf '%s\n' "$address" "$port" "$width" "$height" "$period" "$timeout" "$udp" "$resize"
        fi
    } >"$file"
}

# A Wine prefix of its own for the Windows build's programs (WINE and
# WINESERVER name Wine's loader and server), made afresh, with a home folder
# of its own, which Wine links the user's Documents and Desktop to: no state
# from an earlier run or from the user's Wine, nothing written into the real
# home. No offer to install Mono or Gecko, no menu entries for the desktop.
# Unmanaged windows: without a window manager, Wine would wait for one at
# every window's end. Exports HOME, WINEPREFIX and the rest; fails with
# WINE_ERROR set. end_wine_prefix ends its server and removes it all.
make_wine_prefix()
{
    WINE_BASE="$(mktemp -d /tmp/quillvane-wine.XXXXXX)"
    export HOME="$WINE_BASE/home" WINEPREFIX="$WINE_BASE/prefix" WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
    mkdir "$HOME" "$WINEPREFIX"
    WINE_ERROR="wineboot could not make a Wine prefix"
    "$WINE" wineboot --init >/dev/null 2>&1 || return 1
    WINE_ERROR="cannot set Wine's X11 driver to unmanaged windows"
    "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || return 1
    # The new prefix's services finish setting it up after wineboot has
    # returned; a program started meanwhile waits 20 s for the RPC service.
    # Then one Wine server for the whole run, so that each program starts at
    # once.
    "$WINESERVER" -w
    "$WINESERVER" -p
}

end_wine_prefix()
{
    [[ -n ${WINE_BASE:-} ]] || return 0
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINE_BASE"
}

# The sanitized build (Debug, AddressSanitizer and UndefinedBehaviorSanitizer)
# of scripts/sanitize.sh and scripts/leaks.sh, and the leaks let through.
ASAN_BUILD="$ROOT/build-asan"
SUPPRESSIONS="$ROOT/tests/sanitizer/lsan.supp"

# One set of options for every process of the run, the build's test listing
# included. (strict_string_checks is left out: libxkbcommon hands strndup()
# a buffer without a NUL, which is legal and which that check reports.)
sanitizer_environment()
{
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

build_sanitized()
{
    cmake -S "$ROOT" -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DQUILLVANE_SANITIZE=ON
    cmake --build "$ASAN_BUILD" -j "$JOBS"
}
