#!/usr/bin/env bash
# Makes the Debian package and proves it: builds it with CPack in a build
# folder of its own, checks its contents, its control fields and its manual
# pages (lintian, mandoc), installs it, runs the installed server, then the
# installed viewer against it on a private Xvfb display until ESC, and
# removes and purges it again, checking that nothing of it stays behind.
# The package's systemd unit is checked with systemd-analyze (verify, and
# the exposure figure of `security`); no systemd runs here, so the unit's
# command line runs as the unit would run it: as a user of its own in the
# video group, with the flags of the installed settings file (the window
# test's server is that one).
# Prints one line per step; exits non-zero at the first step that fails (a
# package it installed is purged then too). The package is copied into
# build-debs/, where the packages of every release and architecture sit
# side by side: quillvane_1.0.0+deb12_amd64.deb, quillvane_1.0.0+deb13_arm64.deb ...
#
# Without options it builds this machine's package and proves it on this
# machine (dpkg -i, the missing dependencies from apt), installing what the
# build and the checks need and removing any quillvane package installed
# before it starts: about a minute with an empty build folder on 2 cores,
# half a minute once the build is up to date. On a Debian derivative the
# package carries the derivative's own release tag (see cmake/package.cmake).
#
# With --release and --arch it builds the package of that Debian release
# and architecture inside the release's work root (scripts/root.sh: the
# release's compiler and libraries, its dpkg-shlibdeps and its lintian),
# then proves it in a fresh scratch root of the same release and
# architecture, a copy of the pristine debootstrap base: apt resolves the
# package's Depends from the mirror, the window test's tools (xvfb, xauth,
# xdotool) are added for the test, and after the purge nothing of the
# package may be left. Then, for this machine's architecture, the scratch
# root boots with systemd as its init under systemd-nspawn (package
# systemd-container, installed when missing) and the unit is started for
# real; where systemd does not come up there, one Skipping line says so. About 2 minutes for amd64 on 2 cores once the root
# has the build's packages. arm64 roots run under qemu-user: about 14
# minutes on 2 cores (7 of them the build), more the first time, when the
# build's packages go into the root under emulation; QUILLVANE_TIME_SCALE=4
# gives the window test's waits room there.
#
# Usage: scripts/package.sh [--release bookworm|trixie] [--arch amd64|arm64]
#   (either one alone takes the other from this machine)
# Environment:
#   QUILLVANE_PACKAGE_DIR  build folder (default: build-package/ without
#                          --release, build-package-RELEASE-ARCH/ with it)
#   QUILLVANE_DEBS_DIR     where the finished packages go (default: build-debs/)
#   QUILLVANE_TIME_SCALE   factor on the window test's waits (default 1)
#   JOBS                   parallel build jobs (default: nproc)
# The options --build-only (build and check here, install nothing) and
# --prove DEB (install, run and remove DEB here) are the two halves that
# --release runs in the two roots; --window-test is the window test alone.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

NAME=quillvane
DEBS_DIR="${QUILLVANE_DEBS_DIR:-$ROOT/build-debs}"
# What the build and the package's checks need, and what the window test
# needs besides the installed package.
BUILD_PACKAGES=(
    build-essential cmake pkg-config file binutils dpkg-dev lintian mandoc groff-base systemd
    libopencv-dev libopencv-videoio-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libturbojpeg0-dev zlib1g-dev
    libx11-dev libxcb1-dev
)
TEST_PACKAGES=(xvfb xauth xdotool systemd)

# The server's systemd unit and its settings file (a conffile).
UNIT=quillvane-server.service
UNIT_FILE=/usr/lib/systemd/system/$UNIT
SETTINGS=/etc/default/quillvane-server
# The most `systemd-analyze security` may rate the unit's exposure (0 is a
# sealed service, 10 one without any sandbox); it is 1.6 with systemd 252
# (Debian 12), 1.5 with 257 (Debian 13).
MOST_EXPOSURE=2.0

# What the package holds, no more and no less (dpkg-deb --contents).
EXPECTED_CONTENTS="\
./etc/
./etc/default/
./etc/default/quillvane-server
./usr/
./usr/bin/
./usr/bin/QuillvaneCli
./usr/bin/QuillvaneSrv
./usr/lib/
./usr/lib/systemd/
./usr/lib/systemd/system/
./usr/lib/systemd/system/quillvane-server.service
./usr/share/
./usr/share/doc/
./usr/share/doc/quillvane/
./usr/share/doc/quillvane/PERFORMANCE.md
./usr/share/doc/quillvane/QuillvaneCli.txt
./usr/share/doc/quillvane/README.md
./usr/share/doc/quillvane/SECURITY.md
./usr/share/doc/quillvane/changelog.gz
./usr/share/doc/quillvane/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/QuillvaneCli.1.gz
./usr/share/man/man1/QuillvaneSrv.1.gz"

step()
{
    echo "package.sh: $*"
}

fail()
{
    echo "package.sh: FAILED: $*" >&2
    exit 1
}

usage()
{
    echo "Usage: scripts/package.sh [--release bookworm|trixie] [--arch amd64|arm64]" >&2
    exit 2
}

installed()
{
    [[ "$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)" == installed ]]
}

# A wait of SECONDS stretched by QUILLVANE_TIME_SCALE, whole seconds.
scaled()
{
    awk -v s="$1" -v f="${QUILLVANE_TIME_SCALE:-1}" 'BEGIN { w = s * f; if (w < s) w = s; printf "%d\n", w + 0.999 }'
}

# ---------------------------------------------------------------------------
# The service without systemd: its command line, run as its user.

# Sets SERVICE_COMMAND to the unit's command line as systemd makes it:
# ExecStart's words, an unbraced $NAME replaced by the words of NAME as the
# unit's EnvironmentFile sets it (a missing file sets nothing).
service_command()
{
    local exec environment word value
    exec="$(sed -nE 's/^ExecStart=//p' "$UNIT_FILE")"
    environment="$(sed -nE 's/^EnvironmentFile=-?//p' "$UNIT_FILE")"
    [[ -n $exec && $environment == "$SETTINGS" ]] ||
        fail "$UNIT has no ExecStart or does not read $SETTINGS"
    SERVICE_COMMAND=()
    set -f
    for word in $exec; do
        if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
            value="$(env -i sh -c '[ ! -f "$1" ] || . "$1"; eval "printf %s \"\${$2:-}\""' sh "$SETTINGS" "${BASH_REMATCH[1]}")"
            # shellcheck disable=SC2206 # split as systemd splits it
            SERVICE_COMMAND+=($value)
        else
            SERVICE_COMMAND+=("$word")
        fi
    done
    set +f
}

# Runs COMMAND as the unit runs its program: DynamicUser= gives it a user
# and group of its own from 61184 up, SupplementaryGroups= the video group,
# and it starts in / with an empty environment, no capabilities and no way
# to gain privileges, files made private (UMask=0077). It takes the place
# of the shell that calls it: call it with & or in a subshell.
as_service_user()
{
    local uid=61184 video
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
        uid=$((uid + 1))
    done
    video="$(getent group video | cut -d: -f3)"
    [[ -n $video ]] || fail "this machine has no video group"
    cd /
    umask 0077
    exec setpriv --reuid="$uid" --regid="$uid" --groups="$video" --no-new-privs \
        --inh-caps=-all --bounding-set=-all env -i PATH=/usr/bin:/bin "$@"
}

# ---------------------------------------------------------------------------
# The window test, on the private display: the installed server, started
# as the unit starts it but on the test pattern and a free port, and the
# installed viewer in a folder of its own.

# What the viewer wrote: its messages, then its standard error.
viewer_output()
{
    cat "$WORK_DIR/viewer.txt" "$WORK_DIR/viewer.err"
}

some_frames_sent()
{
    local sent
    sent="$(frames_reported "$WORK_DIR/server.txt")"
    [[ -n $sent ]] && ((sent >= 10))
}

window_test()
{
    WORK_DIR="$(mktemp -d /tmp/quillvane-package-XXXXXX)"
    trap end_window_test EXIT
    # wait_for stretches its own waits; the window's search is stretched here.
    local window_wait
    window_wait="$(scaled 20)"

    # The settings file's flags, then the test pattern and port 0 (the
    # server takes a free port and names it): the last of a flag counts.
    service_command
    as_service_user "${SERVICE_COMMAND[@]}" --source pattern --port 0 2>"$WORK_DIR/server.txt" &
    server_pid=$!
    local port
    port="$(reported_port "$WORK_DIR/server.txt" "$server_pid")" ||
        fail "the installed server did not start listening: $(cat "$WORK_DIR/server.txt")"

    # The example settings file the package installs, on the server's port.
    # (A machine whose dpkg leaves out /usr/share/doc gets the same values.)
    mkdir "$WORK_DIR/camera"
    local example=/usr/share/doc/$NAME/QuillvaneCli.txt
    if [[ -f $example ]]; then
        sed "s/^27254\$/$port/" "$example" >"$WORK_DIR/camera/QuillvaneCli.txt"
    else
        step "  ($example is not installed here: dpkg leaves out documents)"
        write_settings "$WORK_DIR/camera/QuillvaneCli.txt" 127.0.0.1 "$port" 640 480 5 100 0 0
    fi
    grep -qx "$port" "$WORK_DIR/camera/QuillvaneCli.txt" || fail "the settings file names no port $port"

    # Standard output carries only the viewer's messages (none is due here);
    # standard error gets Qt's notes about the session as well.
    (cd "$WORK_DIR/camera" && exec /usr/bin/QuillvaneCli) >"$WORK_DIR/viewer.txt" 2>"$WORK_DIR/viewer.err" &
    viewer_pid=$!
    WINDOW="$(timeout "$window_wait" xdotool search --sync --onlyvisible --name '^Client$' 2>/dev/null | head -n 1 || true)"
    [[ -n $WINDOW ]] || fail "the window \"Client\" never came up: $(viewer_output)"
    # The server is the service's user: not root, and in the video group.
    local uid groups video
    uid="$(awk '/^Uid:/ { print $2 }' "/proc/$server_pid/status")"
    groups="$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$server_pid/status")"
    video="$(getent group video | cut -d: -f3)"
    ((uid != 0)) && [[ " $groups " == *" $video "* ]] ||
        fail "the server runs as uid $uid in groups$groups, not as the service's user in video ($video)"
    step "  the window \"Client\" is up; the server runs as uid $uid, groups$groups, on 127.0.0.1:$port"
    # Any key ends the start-up pause; the viewer then connects.
    xdotool windowfocus --sync "$WINDOW" key space
    wait_for 20 some_frames_sent || fail "no frames went out: $(tr '\r' '\n' <"$WORK_DIR/server.txt")"
    viewer_ended && fail "the viewer ended early: $(viewer_output)"
    step "  $(frames_reported "$WORK_DIR/server.txt") frames sent; ESC"

    xdotool windowfocus --sync "$WINDOW" key Escape
    wait_for 20 viewer_ended || fail "the viewer did not end on ESC"
    local status=0
    wait "$viewer_pid" || status=$?
    viewer_pid=
    ((status == 0)) || fail "the viewer ended with status $status after ESC: $(viewer_output)"
    [[ ! -s $WORK_DIR/viewer.txt ]] || fail "the viewer printed: $(cat "$WORK_DIR/viewer.txt")"
    kill "$server_pid"
    wait "$server_pid" || fail "the server ended with status $? on SIGTERM"
    server_pid=
    step "  the viewer ended with status 0 and printed no message"
}

# ---------------------------------------------------------------------------
# Building and checking the package (sets DEB)

build_package()
{
    local build_log="$PACKAGE_BUILD/package-build.log" # cmake and cpack, shown when they fail

    # The flags Debian builds its own packages with (hardening: stack
    # protector, fortified functions, read-only relocations, immediate
    # binding), less -g and -O2: the Release build picks the optimisation,
    # and the package is stripped.
    step "building in $PACKAGE_BUILD"
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    local cxxflags ldflags
    cxxflags="$(cd "$ROOT" && dpkg-buildflags --get CPPFLAGS) $(cd "$ROOT" && dpkg-buildflags --get CXXFLAGS)"
    cxxflags="$(tr ' ' '\n' <<<"$cxxflags" | grep -vxE -- '-g|-O2' | paste -sd ' ')"
    ldflags="$(dpkg-buildflags --get LDFLAGS)"
    mkdir -p "$PACKAGE_BUILD"
    local build_started=$SECONDS
    # The package's prefix, which the manual pages name.
    cmake -S "$ROOT" -B "$PACKAGE_BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLVANE_TESTS=OFF -DQUILLVANE_BENCH=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
        >"$build_log" 2>&1 || { cat "$build_log"; fail "cmake could not configure the build"; }
    cmake --build "$PACKAGE_BUILD" -j "$JOBS" >>"$build_log" 2>&1 ||
        { cat "$build_log"; fail "the build failed"; }
    if grep -q 'warning:' "$build_log"; then
        grep -A3 'warning:' "$build_log" >&2
        fail "the build gave warnings"
    fi
    step "  built in $((SECONDS - build_started)) s with $JOBS jobs, no warnings"

    step "cpack -G DEB"
    rm -f "$PACKAGE_BUILD"/*.deb
    (cd "$PACKAGE_BUILD" && cpack -G DEB >>"$build_log" 2>&1) ||
        { cat "$build_log"; fail "cpack failed"; }
    local debs=("$PACKAGE_BUILD"/*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        fail "cpack made not one .deb: ${debs[*]}"
    fi
    DEB=${debs[0]}
    step "  $DEB"
}

# The release tag this machine's package carries: debNN on Debian NN, the
# ID and version on a derivative, none without a version (as
# cmake/package.cmake has it, which is what decides).
expected_version()
{
    local version
    version="$(sed -nE 's/^project\(Quillvane VERSION ([0-9.]+) .*/\1/p' "$ROOT/CMakeLists.txt")"
    local tag
    tag="$(sed -nE 's/^QUILLVANE_DEB_RELEASE:STRING=(.*)/\1/p' "$PACKAGE_BUILD/CMakeCache.txt")"
    if [[ -z $tag || $tag == none ]]; then
        echo "$version"
    else
        echo "$version+$tag"
    fi
}

check_package()
{
    step "control fields"
    local field value
    for field in Package Version Architecture Maintainer Section Priority Description Depends; do
        value="$(dpkg-deb -f "$DEB" "$field")"
        [[ -n $value ]] || fail "the package has no $field field"
    done
    [[ $(dpkg-deb -f "$DEB" Package) == "$NAME" ]] || fail "the package is not named $NAME"
    local version arch expected_name
    version="$(dpkg-deb -f "$DEB" Version)"
    arch="$(dpkg-deb -f "$DEB" Architecture)"
    [[ $version == "$(expected_version)" ]] || fail "the package's version is $version, not $(expected_version)"
    # Natively built here: the architecture is dpkg's own.
    [[ $arch == "$(dpkg --print-architecture)" ]] ||
        fail "the package is for $arch, built on $(dpkg --print-architecture)"
    expected_name="${NAME}_${version}_${arch}.deb"
    [[ $(basename "$DEB") == "$expected_name" ]] || fail "the package is $(basename "$DEB"), not $expected_name"
    local depends
    depends="$(dpkg-deb -f "$DEB" Depends)"
    # The programs load OpenCV, so dpkg-shlibdeps names its libraries; every
    # one of them must be a package of this release (apt-cache knows it).
    [[ $depends == *libopencv-highgui* && $depends == *libc6* ]] || fail "Depends lacks the programs' libraries: $depends"
    local dependency unknown=()
    if compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
        for dependency in $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends"); do
            apt-cache show "$dependency" >/dev/null 2>&1 || unknown+=("$dependency")
        done
    else
        step "  (apt has no package lists here: Depends not looked up)"
    fi
    ((${#unknown[@]} == 0)) || fail "Depends names packages this release does not have: ${unknown[*]}"
    step "  $NAME $version $arch"
    step "  Depends: $depends"

    step "contents"
    contents="$(dpkg-deb --contents "$DEB" | awk '{ print $6 }' | sort)"
    if [[ $contents != "$(sort <<<"$EXPECTED_CONTENTS")" ]]; then
        diff <(sort <<<"$EXPECTED_CONTENTS") <(echo "$contents") >&2 || true
        fail "the package's contents differ from the expected list (< expected, > package)"
    fi
    EXTRACTED="$(mktemp -d /tmp/quillvane-deb-XXXXXX)"
    dpkg-deb -x "$DEB" "$EXTRACTED"
    # The programs' machine, as file(1) names it, for the package's architecture.
    local program binary machine=""
    case $arch in
        amd64) machine=x86-64 ;;
        arm64) machine=aarch64 ;;
    esac
    for program in QuillvaneCli QuillvaneSrv; do
        binary=$EXTRACTED/usr/bin/$program
        file -b "$binary" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$binary")"
        [[ -z $machine ]] || file -b "$binary" | grep -q "$machine" ||
            fail "$program is not an $arch program: $(file -b "$binary")"
        if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then
            fail "$program names library folders: $(readelf -d "$binary" | grep -E 'RPATH|RUNPATH')"
        fi
        if strings "$binary" | grep -qF -e "$ROOT" -e "$PACKAGE_BUILD"; then
            fail "$program holds a path of the source or build folder"
        fi
    done
    step "  $(wc -l <<<"$contents") entries as expected; programs stripped, no RUNPATH, no build paths"

    step "the service: conffiles, maintainer scripts, systemd-analyze security"
    local conffiles script
    conffiles="$(dpkg-deb -I "$DEB" conffiles 2>/dev/null || true)"
    [[ $conffiles == "$SETTINGS" ]] || fail "the conffiles are '$conffiles', not $SETTINGS"
    # Each script is sh, and guards what needs a running systemd.
    for script in postinst prerm postrm; do
        dpkg-deb -I "$DEB" "$script" >"$EXTRACTED/$script" 2>/dev/null || fail "the package has no $script"
        sh -n "$EXTRACTED/$script" || fail "$script is not valid sh"
        grep -q "'$UNIT'" "$EXTRACTED/$script" || fail "$script does not name $UNIT"
    done
    grep -q 'deb-systemd-helper .*enable' "$EXTRACTED/postinst" || fail "postinst does not enable $UNIT"
    local exposure
    exposure="$(systemd-analyze security --offline=true "$EXTRACTED$UNIT_FILE" 2>&1 |
        sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')"
    [[ -n $exposure ]] || fail "systemd-analyze security gave no exposure figure for $UNIT"
    awk -v e="$exposure" -v m="$MOST_EXPOSURE" 'BEGIN { exit !(e <= m) }' ||
        fail "$UNIT's exposure is $exposure, more than $MOST_EXPOSURE: a hardening setting is gone"
    step "  conffile $SETTINGS; postinst, prerm, postrm; exposure $exposure (systemd $(systemd-analyze --version | sed -nE '1s/^systemd ([0-9]+).*/\1/p'))"

    step "lintian $(dpkg-query -W -f '${Version}' lintian)"
    local lint lint_status=0
    lint="$(lintian --fail-on error,warning "$DEB" 2>&1)" || lint_status=$?
    lint="$(grep -v '^running with root privileges' <<<"$lint" || true)"
    [[ -z $lint ]] || echo "$lint"
    ((lint_status == 0)) || fail "lintian reports errors or warnings"
    step "  no errors, no warnings"

    step "manual pages: mandoc -T lint, groff -ww"
    local page
    for page in "$EXTRACTED"/usr/share/man/man1/*.1.gz; do
        lint="$(mandoc -T lint -W warning "$page" 2>&1)" || true
        [[ -z $lint ]] || fail "mandoc: $lint"
        lint="$(zcat "$page" | groff -ww -z -man 2>&1)" || fail "groff failed on $page: $lint"
        [[ -z $lint ]] || fail "groff: $lint"
    done
    rm -rf "$EXTRACTED"
    step "  clean"
}

# Copies the package into DEBS_DIR, beside those of the other releases.
keep_package()
{
    mkdir -p "$DEBS_DIR"
    cp "$DEB" "$DEBS_DIR/"
    step "  kept as $DEBS_DIR/$(basename "$DEB") ($(stat -c %s "$DEB") bytes)"
}

# ---------------------------------------------------------------------------
# Installing, running and removing it on this machine: with dpkg -i and
# apt-get install -f (INSTALL_WITH=dpkg), or with apt-get install ./DEB as a
# user does (INSTALL_WITH=apt).

# Purges the package when the script stops before it has done so.
purge_on_failure()
{
    if [[ ${purge_pending:-0} == 1 ]] && installed; then
        echo "package.sh: purging $NAME after the failure" >&2
        as_root dpkg -P "$NAME" >/dev/null || true
    fi
    rm -rf "${EXTRACTED:-}"
}

prove_package()
{
    local dpkg_log
    dpkg_log="$(mktemp /tmp/quillvane-dpkg-XXXXXX.log)" # dpkg -i and apt-get, shown when they fail
    local version contents
    version="$(dpkg-deb -f "$DEB" Version)"
    contents="$(dpkg-deb --contents "$DEB" | awk '{ print $6 }' | sort)"

    if installed; then
        step "removing the $NAME package installed before this run"
        as_root dpkg -P "$NAME" >/dev/null
    fi
    # Which of the package's paths the machine has without it (/usr/, /usr/bin/ ...).
    local preexisting=() path
    while read -r path; do
        path=${path#.}
        path=${path%/}
        [[ -n $path && -e $path ]] && preexisting+=("$path")
    done <<<"$contents"

    purge_pending=1
    if [[ $INSTALL_WITH == apt ]]; then
        step "apt-get install $DEB"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$DEB" >"$dpkg_log" 2>&1 ||
            { cat "$dpkg_log"; fail "apt could not install the package"; }
        step "  $(grep -c '^Setting up ' "$dpkg_log") packages set up, the package and its dependencies"
    else
        step "dpkg -i"
        if ! as_root dpkg -i "$DEB" >"$dpkg_log" 2>&1; then
            step "  dependencies missing: apt-get install -f"
            as_root env DEBIAN_FRONTEND=noninteractive apt-get install -f -y >>"$dpkg_log" 2>&1 ||
                { cat "$dpkg_log"; fail "the package's dependencies could not be installed"; }
        fi
    fi
    installed || { cat "$dpkg_log"; fail "the package is not installed"; }
    rm -f "$dpkg_log"
    local listed program page named
    listed="$(dpkg -L "$NAME")"
    for program in QuillvaneCli QuillvaneSrv; do
        [[ -x /usr/bin/$program ]] || fail "/usr/bin/$program is not installed"
    done
    step "  installed: $(grep -c . <<<"$listed") paths"
    # The documents the manual pages point to are where they say.
    for page in /usr/share/man/man1/QuillvaneCli.1.gz /usr/share/man/man1/QuillvaneSrv.1.gz; do
        [[ -f $page ]] || { step "  ($page is not installed here: dpkg leaves out manual pages)"; continue; }
        for named in $(zcat "$page" | grep -oE '/[a-z/]+/doc/quillvane/[A-Za-z.]+' | sort -u); do
            [[ -f $named ]] || fail "$(basename "$page" .gz) names $named, which the package does not install"
        done
    done
    step "  the manual pages name the documents where they are installed"

    step "the service: $UNIT_FILE, $SETTINGS"
    [[ -f $UNIT_FILE && -f $SETTINGS ]] || fail "$UNIT_FILE or $SETTINGS is not installed"
    dpkg-query -W -f '${Conffiles}\n' "$NAME" | grep -q "^ $SETTINGS " ||
        fail "dpkg does not keep $SETTINGS as a conffile"
    # Enabled on install, by deb-systemd-helper (init-system-helpers), which
    # makes the link whether or not systemd runs; not started, as none runs
    # here (postinst checks /run/systemd/system).
    local wants=/etc/systemd/system/multi-user.target.wants/$UNIT
    if command -v deb-systemd-helper >/dev/null; then
        [[ -L $wants ]] || fail "$UNIT is not enabled: no $wants"
        step "  enabled: $wants"
    else
        step "  (not enabled: this machine has no deb-systemd-helper, which init-system-helpers brings)"
    fi
    # verify checks the program and, where man is, the Documentation page.
    local man_check=--man=no
    ! command -v man >/dev/null || man_check=--man=yes
    local verify
    verify="$(systemd-analyze verify "$man_check" "$UNIT_FILE" 2>&1)" || fail "systemd-analyze verify: $verify"
    [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
    step "  systemd-analyze verify $man_check: clean"
    service_command
    step "  its command line: ${SERVICE_COMMAND[*]}"
    # As installed it serves /dev/video0; without one the server refuses at
    # once with status 2, which the unit does not restart.
    if [[ " ${SERVICE_COMMAND[*]} " == *" camera:/dev/video0 "* && ! -e /dev/video0 ]]; then
        local said status=0
        said="$( (as_service_user timeout 20 "${SERVICE_COMMAND[@]}") 2>&1)" || status=$?
        if ((status != 2)) || [[ $said != *"/dev/video0: no such device"* ]]; then
            fail "as its user, without /dev/video0, the service ended with status $status: $said"
        fi
        grep -q '^RestartPreventExitStatus=2$' "$UNIT_FILE" || fail "$UNIT restarts a server that refused to start"
        step "  as its user, without /dev/video0: status 2, '$said'; not restarted"
    else
        step "  (this machine has a /dev/video0, or the settings serve another source: not run as installed)"
    fi

    step "/usr/bin/QuillvaneSrv --version, --help"
    local line help
    line="$(/usr/bin/QuillvaneSrv --version)" || fail "--version ended with status $?"
    # The program's version is the upstream one, without the release tag.
    [[ $line == "QuillvaneSrv ${version%%+*}" ]] || fail "--version printed '$line', not 'QuillvaneSrv ${version%%+*}'"
    help="$(/usr/bin/QuillvaneSrv --help)" || fail "--help ended with status $?"
    [[ $help == *--framing* && $help == *--version* ]] || fail "--help lists no flags: $help"
    step "  $line"

    step "window test: /usr/bin/QuillvaneCli against /usr/bin/QuillvaneSrv on a private display"
    on_private_display bash "$(realpath "${BASH_SOURCE[0]}")" --window-test || fail "the window test failed"

    step "dpkg -r, dpkg -P"
    as_root dpkg -r "$NAME" >/dev/null || fail "dpkg -r failed"
    for program in QuillvaneCli QuillvaneSrv; do
        [[ ! -e /usr/bin/$program ]] || fail "/usr/bin/$program is still there after dpkg -r"
    done
    # dpkg -r keeps the settings file, a conffile; dpkg -P takes it away.
    local status
    status="$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)"
    [[ $status == config-files && -f $SETTINGS ]] ||
        fail "after dpkg -r the package is '$status' and $SETTINGS $([[ -f $SETTINGS ]] && echo is there || echo is gone)"
    as_root dpkg -P "$NAME" >/dev/null || fail "dpkg -P failed"
    purge_pending=0
    local left=()
    status="$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)"
    [[ -z $status || $status == not-installed ]] || fail "dpkg still has $NAME: $status"
    while read -r path; do
        [[ -e $path ]] || continue
        [[ " ${preexisting[*]} " == *" $path "* ]] || left+=("$path")
    done <<<"$listed"
    # Nor the links and records of deb-systemd-helper (enabled, masked on remove).
    local state=/var/lib/systemd
    for path in "$wants" "/etc/systemd/system/$UNIT" "$state/deb-systemd-helper-enabled/$UNIT.dsh-also" \
        "$state/deb-systemd-helper-enabled/multi-user.target.wants/$UNIT" "$state/deb-systemd-helper-masked/$UNIT"; do
        [[ ! -e $path && ! -L $path ]] || left+=("$path")
    done
    ((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
    step "  nothing left behind"
}

# ---------------------------------------------------------------------------
# The unit started for real: the scratch root, the package installed again
# with systemd as its init, booted under systemd-nspawn with a network of its
# own (so that the service's port is its own too).

# Runs COMMAND inside the booted root.
in_booted()
{
    nsenter --target "$BOOT_LEADER" --all "$@"
}

# Prints the unit's PROPERTY as systemd has it.
unit_property()
{
    in_booted systemctl show --property "$1" --value "$UNIT"
}

unit_is()
{
    [[ $(unit_property ActiveState) == "$1" ]]
}

# Whether the booted root has come up: the boot's jobs all done, or at
# least its multi-user target reached (a job of no concern to the unit, such
# as a getty on a busy machine, may keep the system "starting" a while).
booted()
{
    [[ $(in_booted systemctl is-system-running 2>/dev/null) == @(running|degraded) ]] ||
        [[ $(in_booted systemctl show --property ActiveState --value multi-user.target 2>/dev/null) == active ]]
}

end_boot()
{
    if [[ -n ${BOOT_PID:-} ]]; then
        [[ -z ${BOOT_LEADER:-} ]] || in_booted systemctl poweroff >/dev/null 2>&1 || true
        wait_for 20 eval '! kill -0 "$BOOT_PID" 2>/dev/null' || kill "$BOOT_PID" 2>/dev/null || true
        wait "$BOOT_PID" 2>/dev/null || true
        BOOT_PID=
    fi
}

boot_test()
{
    local scratch=$1 release=$2 arch=$3 log
    if [[ $arch != "$(dpkg --print-architecture)" ]]; then
        echo "Skipping the unit's start under systemd: an $arch root's systemd would boot under emulation"
        return 0
    fi
    step "the unit started by systemd: the $release root booted under systemd-nspawn"
    PACKAGES=(systemd-container)
    install_missing_packages >/dev/null || fail "systemd-container (systemd-nspawn) could not be installed"
    log="$(mktemp /tmp/quillvane-boot-XXXXXX.log)"
    in_root_at "$scratch" apt-get install -y --no-install-recommends systemd-sysv dbus "$DEB" >"$log" 2>&1 ||
        { cat "$log"; fail "the package and systemd-sysv could not be installed in the scratch root"; }
    systemd-nspawn --quiet --directory="$scratch" --boot --register=no --keep-unit --private-network \
        >"$log" 2>&1 </dev/null &
    BOOT_PID=$!
    trap 'end_boot; end_scratch_root "$SCRATCH"' EXIT
    BOOT_LEADER=
    wait_for 10 eval 'BOOT_LEADER="$(ps -o pid= --ppid "$BOOT_PID" | tr -d " " | head -n 1)"; [[ -n $BOOT_LEADER ]]' || true
    if [[ -z $BOOT_LEADER ]] || ! wait_for 120 booted; then
        local state=""
        [[ -z $BOOT_LEADER ]] ||
            state="$(in_booted systemctl is-system-running 2>&1; in_booted systemctl list-jobs --no-legend 2>&1 | head -n 3)" ||
            true
        echo "Skipping the unit's start under systemd: systemd in the $release root did not come up under systemd-nspawn here (state: $(tr '\n' ' ' <<<"$state")): $(tail -n 3 "$log" | tr '\n' ' ')"
        end_boot
        rm -f "$log"
        return 0
    fi
    rm -f "$log"
    step "  systemd $(in_booted systemctl --version | sed -nE '1s/^systemd ([0-9]+).*/\1/p') is up; $UNIT $(in_booted systemctl is-enabled "$UNIT" || true)"

    # As installed: no camera in the booted root, so one refusal and no restart.
    wait_for 20 unit_is failed || fail "$UNIT is $(unit_property ActiveState) without a camera, not failed"
    [[ $(unit_property ExecMainStatus) == 2 && $(unit_property NRestarts) == 0 ]] ||
        fail "$UNIT ended with status $(unit_property ExecMainStatus) after $(unit_property NRestarts) restarts"
    step "  as installed, without /dev/video0: failed, status 2, not restarted: $(in_booted journalctl -u "$UNIT" -o cat --no-pager | grep -m 1 'QuillvaneSrv: ')"

    # The test pattern, the settings file changed as its administrator would.
    sed -i 's|^QUILLVANESRV_OPTS=.*|QUILLVANESRV_OPTS="--framing compressed"|' "$scratch$SETTINGS"
    in_booted systemctl restart "$UNIT" || fail "systemctl restart $UNIT failed"
    wait_for 20 unit_is active || fail "$UNIT is $(unit_property ActiveState) on the test pattern"
    # Listening once it says so in the journal.
    wait_for 20 eval 'in_booted journalctl -u "$UNIT" -o cat --no-pager | grep -q "^serving pattern"' ||
        fail "$UNIT never said it serves the test pattern"
    local pid status
    pid="$(unit_property MainPID)"
    status="$(in_booted cat "/proc/$pid/status")"
    local uid groups video
    uid="$(awk '/^Uid:/ { print $2 }' <<<"$status")"
    groups="$(awk '/^Groups:/ { $1 = ""; print }' <<<"$status")"
    video="$(in_booted getent group video | cut -d: -f3)"
    ((uid != 0)) && [[ -n $video && " $groups " == *" $video "* ]] && grep -qx $'NoNewPrivs:\t1' <<<"$status" &&
        grep -qx $'CapEff:\t0000000000000000' <<<"$status" && grep -qx $'Seccomp:\t2' <<<"$status" ||
        fail "the service's process is not confined as its unit says: $(grep -E '^(Uid|Groups|NoNewPrivs|CapEff|Seccomp):' <<<"$status" | tr '\n\t' '  ')"
    # A viewer: a megabyte of JPEG frames from the service's port.
    local got
    got="$(in_booted timeout 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/27254 && head -c 1000000 <&3 | wc -c')" || true
    [[ $got == 1000000 ]] || fail "a viewer got ${got:-no} bytes from the service"
    step "  on the test pattern: uid $uid, groups$groups, no capabilities, seccomp; a viewer got 1 MB"

    # Restarted when it fails; a stop is status 0 with the summary.
    in_booted bash -c "kill -SEGV $pid"
    wait_for 20 eval '[[ $(unit_property NRestarts) == 1 ]] && unit_is active' ||
        fail "$UNIT was not restarted after a crash: $(unit_property ActiveState), $(unit_property NRestarts) restarts"
    # The stop once the new server is up (and takes SIGTERM as a stop).
    wait_for 20 eval '(($(in_booted journalctl -u "$UNIT" -o cat --no-pager | grep -c "^serving pattern") >= 2))' ||
        fail "the restarted $UNIT never said it serves"
    in_booted systemctl stop "$UNIT"
    [[ $(unit_property Result) == success && $(unit_property ExecMainStatus) == 0 ]] ||
        fail "$UNIT stopped with $(unit_property Result), status $(unit_property ExecMainStatus)"
    in_booted journalctl -u "$UNIT" -o cat --no-pager | grep -q '^sent [0-9]* frames' ||
        fail "the journal has no summary line of the server"
    step "  restarted after a crash; stopped with status 0, its summary in the journal"
    step "  systemd-analyze security: $(in_booted systemd-analyze security --no-pager "$UNIT" 2>&1 | sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+ [A-Z]+).*/\1/p')"
    end_boot
}

# ---------------------------------------------------------------------------
# Another release or architecture: the build in its work root, the proof in
# a scratch root.

# A root that cannot be had here (root.sh says why, in a line "Skipping
# ...") makes the whole run a skip.
ROOTS_SKIP_STATUS=77

in_roots()
{
    local release=$1 arch=$2 status=0
    [[ -f $ROOT/scripts/root.sh ]] || fail "scripts/root.sh, which makes the Debian roots, is missing"
    # shellcheck source=root.sh
    source "$ROOT/scripts/root.sh"
    PACKAGE_BUILD="${QUILLVANE_PACKAGE_DIR:-$ROOT/build-package-$release-$arch}"

    # root.sh passes JOBS and the QUILLVANE_ variables inside.
    step "build and checks in the $release $arch work root"
    QUILLVANE_PACKAGE_DIR="$PACKAGE_BUILD" QUILLVANE_DEBS_DIR="$DEBS_DIR" \
        in_root "$release" "$arch" bash "$ROOT/scripts/package.sh" --build-only || status=$?
    ((status != ROOTS_SKIP_STATUS)) || exit 0
    ((status == 0)) || fail "the package could not be made in the $release $arch root"
    local debs=("$PACKAGE_BUILD"/*.deb)
    DEB=${debs[0]}
    [[ -f $DEB ]] || fail "no package in $PACKAGE_BUILD"
    [[ $(dpkg-deb -f "$DEB" Architecture) == "$arch" ]] ||
        fail "the $release $arch root made a package for $(dpkg-deb -f "$DEB" Architecture)"

    step "proof in a fresh $release $arch root, a copy of the debootstrap base"
    SCRATCH="$(scratch_root "$release" "$arch")" || status=$?
    ((status != ROOTS_SKIP_STATUS)) || exit 0
    [[ -n ${SCRATCH:-} ]] || fail "no scratch root of $release $arch"
    trap 'end_scratch_root "$SCRATCH"' EXIT
    step "  $SCRATCH"
    in_root_at "$SCRATCH" bash "$ROOT/scripts/package.sh" --prove "$DEB" ||
        fail "the package failed in a fresh $release $arch root"
    boot_test "$SCRATCH" "$release" "$arch"
    end_scratch_root "$SCRATCH"
    trap - EXIT
}

# ---------------------------------------------------------------------------

release=""
arch=""
mode=host
while (($# > 0)); do
    case $1 in
        --release)
            (($# >= 2)) || usage
            release=$2
            shift 2
            ;;
        --arch)
            (($# >= 2)) || usage
            arch=$2
            shift 2
            ;;
        --build-only)
            mode=build
            shift
            ;;
        --prove)
            (($# >= 2)) || usage
            mode=prove
            DEB="$(realpath "$2")"
            shift 2
            ;;
        --window-test)
            window_test
            exit 0
            ;;
        *)
            usage
            ;;
    esac
done

started=$SECONDS
case $mode in
    host)
        if [[ -n $release || -n $arch ]]; then
            # Either one alone: the other is this machine's.
            [[ -n $release ]] || release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
            [[ -n $arch ]] || arch="$(dpkg --print-architecture)"
            [[ -n $release ]] || fail "this machine names no release code name: give --release"
            in_roots "$release" "$arch"
            step "done in $((SECONDS - started)) s: $DEBS_DIR/$(basename "$DEB")"
            exit 0
        fi
        PACKAGE_BUILD="${QUILLVANE_PACKAGE_DIR:-$ROOT/build-package}"
        trap purge_on_failure EXIT
        step "packages the build and the checks need"
        PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
        install_missing_packages
        build_package
        check_package
        keep_package
        INSTALL_WITH=dpkg prove_package
        ;;
    build)
        PACKAGE_BUILD="${QUILLVANE_PACKAGE_DIR:-$ROOT/build-package}"
        trap 'rm -rf "${EXTRACTED:-}"' EXIT
        step "packages the build and the checks need"
        PACKAGES=("${BUILD_PACKAGES[@]}")
        install_missing_packages
        build_package
        check_package
        keep_package
        ;;
    prove)
        [[ -f $DEB ]] || fail "no package $DEB"
        trap purge_on_failure EXIT
        # The test's tools first, so that what they bring is there before
        # the package and stays after it.
        step "the window test's tools: ${TEST_PACKAGES[*]}"
        as_root apt-get update >/dev/null || fail "apt-get update failed"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${TEST_PACKAGES[@]}" \
            >/dev/null || fail "apt-get could not install ${TEST_PACKAGES[*]}"
        INSTALL_WITH=apt prove_package
        ;;
esac
step "done in $((SECONDS - started)) s: $DEB"
