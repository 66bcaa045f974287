#!/usr/bin/env bash
# Makes the Debian package and proves it on this machine: builds it with
# CPack in a build folder of its own, checks its contents, its control
# fields and its manual pages (lintian, mandoc), installs it with dpkg,
# runs the installed server, then the installed viewer against it on a
# private Xvfb display until ESC, and removes and purges it again, checking
# that nothing of it stays behind. Prints one line per step; exits non-zero
# at the first step that fails (a package it installed is purged then too).
#
# Installs what is missing (the build's packages, and dpkg-dev, lintian and
# mandoc). Removes any quillvane package installed before it starts. Takes
# about a minute with an empty build folder on 2 cores, half a minute once
# the build is up to date.
#
# Usage: scripts/package.sh
# Environment:
#   QUILLVANE_PACKAGE_DIR  build folder (default: build-package/ in the repository)
#   JOBS                   parallel build jobs (default: nproc)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PACKAGES+=(dpkg-dev lintian mandoc)
PACKAGE_BUILD="${QUILLVANE_PACKAGE_DIR:-$ROOT/build-package}"
BUILD_LOG="$PACKAGE_BUILD/package-build.log"  # cmake and cpack, shown when they fail
DPKG_LOG="$PACKAGE_BUILD/package-dpkg.log"    # dpkg -i and apt-get, shown when they fail
NAME=quillvane

# What the package holds, no more and no less (dpkg-deb --contents).
EXPECTED_CONTENTS="\
./usr/
./usr/bin/
./usr/bin/QuillvaneCli
./usr/bin/QuillvaneSrv
./usr/share/
./usr/share/doc/
./usr/share/doc/quillvane/
./usr/share/doc/quillvane/PERFORMANCE.md
./usr/share/doc/quillvane/QuillvaneCli.txt
./usr/share/doc/quillvane/README.md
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

installed()
{
    [[ "$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)" == installed ]]
}

# ---------------------------------------------------------------------------
# The window test, on the private display: the installed server (test
# pattern, JPEG images) and the installed viewer in a folder of its own.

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

    # Port 0: the server takes a free port and names it.
    /usr/bin/QuillvaneSrv --framing compressed --port 0 2>"$WORK_DIR/server.txt" &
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
    WINDOW="$(timeout 20 xdotool search --sync --onlyvisible --name '^Client$' 2>/dev/null | head -n 1 || true)"
    [[ -n $WINDOW ]] || fail "the window \"Client\" never came up: $(viewer_output)"
    step "  the window \"Client\" is up; server on 127.0.0.1:$port"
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

if [[ ${1:-} == --window-test ]]; then
    window_test
    exit 0
fi

# ---------------------------------------------------------------------------
# Building and checking the package

# Purges the package when the script stops before it has done so.
purge_on_failure()
{
    if [[ ${purge_pending:-0} == 1 ]] && installed; then
        echo "package.sh: purging $NAME after the failure" >&2
        as_root dpkg -P "$NAME" >/dev/null || true
    fi
    rm -rf "${EXTRACTED:-}"
}
trap purge_on_failure EXIT

started=$SECONDS
step "packages the build and the checks need"
install_missing_packages

# The flags Debian builds its own packages with (hardening: stack
# protector, fortified functions, read-only relocations, immediate binding),
# less -g and -O2: the Release build picks the optimisation, and the package
# is stripped.
step "building in $PACKAGE_BUILD"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(cd "$ROOT" && dpkg-buildflags --get CPPFLAGS) $(cd "$ROOT" && dpkg-buildflags --get CXXFLAGS)"
cxxflags="$(tr ' ' '\n' <<<"$cxxflags" | grep -vxE -- '-g|-O2' | paste -sd ' ')"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
mkdir -p "$PACKAGE_BUILD"
# The package's prefix, which the manual pages name.
cmake -S "$ROOT" -B "$PACKAGE_BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLVANE_TESTS=OFF -DQUILLVANE_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$BUILD_LOG" 2>&1 ||
    { cat "$BUILD_LOG"; fail "cmake could not configure the build"; }
cmake --build "$PACKAGE_BUILD" -j "$JOBS" >>"$BUILD_LOG" 2>&1 ||
    { cat "$BUILD_LOG"; fail "the build failed"; }
if grep -q 'warning:' "$BUILD_LOG"; then
    grep -A3 'warning:' "$BUILD_LOG" >&2
    fail "the build gave warnings"
fi

step "cpack -G DEB"
rm -f "$PACKAGE_BUILD"/*.deb
(cd "$PACKAGE_BUILD" && cpack -G DEB >>"$BUILD_LOG" 2>&1) ||
    { cat "$BUILD_LOG"; fail "cpack failed"; }
debs=("$PACKAGE_BUILD"/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "cpack made not one .deb: ${debs[*]}"
fi
DEB=${debs[0]}
version="$(dpkg-deb -f "$DEB" Version)"
expected_name="${NAME}_${version}_$(dpkg --print-architecture).deb"
[[ $(basename "$DEB") == "$expected_name" ]] || fail "the package is $(basename "$DEB"), not $expected_name"
step "  $DEB"

step "control fields"
for field in Package Version Architecture Maintainer Section Priority Description Depends; do
    value="$(dpkg-deb -f "$DEB" "$field")"
    [[ -n $value ]] || fail "the package has no $field field"
done
[[ $(dpkg-deb -f "$DEB" Package) == "$NAME" ]] || fail "the package is not named $NAME"
depends="$(dpkg-deb -f "$DEB" Depends)"
# The programs load OpenCV, so dpkg-shlibdeps names its libraries.
[[ $depends == *libopencv-highgui* && $depends == *libc6* ]] || fail "Depends lacks the programs' libraries: $depends"
step "  Depends: $depends"

step "contents"
contents="$(dpkg-deb --contents "$DEB" | awk '{ print $6 }' | sort)"
if [[ $contents != "$(sort <<<"$EXPECTED_CONTENTS")" ]]; then
    diff <(sort <<<"$EXPECTED_CONTENTS") <(echo "$contents") >&2 || true
    fail "the package's contents differ from the expected list (< expected, > package)"
fi
EXTRACTED="$(mktemp -d /tmp/quillvane-deb-XXXXXX)"
dpkg-deb -x "$DEB" "$EXTRACTED"
for program in QuillvaneCli QuillvaneSrv; do
    binary=$EXTRACTED/usr/bin/$program
    file -b "$binary" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$binary")"
    if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then
        fail "$program names library folders: $(readelf -d "$binary" | grep -E 'RPATH|RUNPATH')"
    fi
    if strings "$binary" | grep -qF -e "$ROOT" -e "$PACKAGE_BUILD"; then
        fail "$program holds a path of the source or build folder"
    fi
done
step "  $(wc -l <<<"$contents") entries as expected; programs stripped, no RUNPATH, no build paths"

step "lintian"
lint_status=0
lint="$(lintian --fail-on error,warning "$DEB" 2>&1)" || lint_status=$?
lint="$(grep -v '^running with root privileges' <<<"$lint" || true)"
[[ -z $lint ]] || echo "$lint"
((lint_status == 0)) || fail "lintian reports errors or warnings"
step "  no errors, no warnings"

step "manual pages: mandoc -T lint, groff -ww"
for page in "$EXTRACTED"/usr/share/man/man1/*.1.gz; do
    lint="$(mandoc -T lint -W warning "$page" 2>&1)" || true
    [[ -z $lint ]] || fail "mandoc: $lint"
    lint="$(zcat "$page" | groff -ww -z -man 2>&1)" || fail "groff failed on $page: $lint"
    [[ -z $lint ]] || fail "groff: $lint"
done
step "  clean"

# ---------------------------------------------------------------------------
# Installing, running and removing it

if installed; then
    step "removing the $NAME package installed before this run"
    as_root dpkg -P "$NAME" >/dev/null
fi
# Which of the package's paths the machine has without it (/usr/, /usr/bin/ ...).
preexisting=()
while read -r path; do
    path=${path#.}
    path=${path%/}
    [[ -n $path && -e $path ]] && preexisting+=("$path")
done <<<"$contents"

step "dpkg -i"
purge_pending=1
if ! as_root dpkg -i "$DEB" >"$DPKG_LOG" 2>&1; then
    step "  dependencies missing: apt-get install -f"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -f -y >>"$DPKG_LOG" 2>&1 ||
        { cat "$DPKG_LOG"; fail "the package's dependencies could not be installed"; }
fi
installed || { cat "$DPKG_LOG"; fail "dpkg did not install the package"; }
listed="$(dpkg -L "$NAME")"
for program in QuillvaneCli QuillvaneSrv; do
    [[ -x /usr/bin/$program ]] || fail "/usr/bin/$program is not installed"
done
step "  installed: $(grep -c . <<<"$listed") paths"
# The documents the manual pages point to are where they say.
for page in /usr/share/man/man1/QuillvaneCli.1.gz /usr/share/man/man1/QuillvaneSrv.1.gz; do
    for named in $(zcat "$page" | grep -oE '/[a-z/]+/doc/quillvane/[A-Za-z.]+' | sort -u); do
        [[ -f $named ]] || fail "$(basename "$page" .gz) names $named, which the package does not install"
    done
done
step "  the manual pages name the documents where they are installed"

step "/usr/bin/QuillvaneSrv --version, --help"
line="$(/usr/bin/QuillvaneSrv --version)" || fail "--version ended with status $?"
[[ $line == "QuillvaneSrv $version" ]] || fail "--version printed '$line', not 'QuillvaneSrv $version'"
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
# A package without configuration files is gone whole after dpkg -r.
if [[ "$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)" == config-files ]]; then
    as_root dpkg -P "$NAME" >/dev/null || fail "dpkg -P failed"
fi
purge_pending=0
status="$(dpkg-query -W -f '${db:Status-Status}' "$NAME" 2>/dev/null || true)"
[[ -z $status || $status == not-installed ]] || fail "dpkg still has $NAME: $status"
left=()
while read -r path; do
    [[ -e $path ]] || continue
    [[ " ${preexisting[*]} " == *" $path "* ]] || left+=("$path")
done <<<"$listed"
((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
step "  nothing left behind"

step "done in $((SECONDS - started)) s: $DEB"
