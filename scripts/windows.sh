#!/usr/bin/env bash
# Builds the whole viewer for 64-bit Windows and proves it under Wine:
#
#   1. installs what is missing: Debian's MinGW-w64, Wine, NSIS, nasm, the
#      MinGW zlib and the GoogleTest sources (as root, or through sudo);
#   2. takes the dependencies (OpenCV and the codecs) from the cache, or
#      builds them from Debian's sources (scripts/windows-deps.sh);
#   3. cross-builds QuillvaneCli.exe, its tests, window_probe.exe and
#      viewer_status.exe (what the tests ask of Windows), the zip
#      and the installer (windows/CMakeLists.txt);
#   4. checks that the viewer is a windowed program that needs only
#      Windows' own DLLs;
#   5. in a fresh Wine prefix, on a private Xvfb display: runs the link,
#      frames and settings tests built for Windows, then the Linux build's
#      whole-program tests (e2e_tests) with the viewer swapped for
#      QuillvaneCli.exe under Wine;
#   6. checks the zip and the installer (scripts/windows-package.sh).
#
# Prints a line per step. When the cross compiler, Wine or the dependencies'
# sources cannot be had, it says which in one line and exits 0: the Windows
# build is checked where it can be. Otherwise exits non-zero when a step or a
# test fails. The Linux build (build/) is brought up to date first, for
# e2e_tests and the companion server.
#
# Environment:
#   QUILLVANE_WINDOWS_BUILD_DIR  build directory (default: the Linux build's
#                                 with "-windows": build-windows/)
#   QUILLVANE_WINDOWS_DEPS_CACHE  the dependencies' cache (scripts/windows-deps.sh)
#   QUILLVANE_WINDOWS_E2E_FILTER  which whole-program tests run under Wine
#                                 (a GoogleTest filter; default: all)
#   JOBS                          parallel build jobs (default: nproc)

set -euo pipefail

# Wine runs the x86-64 programs only on an x86-64 machine (an arm64 one has wine64 and MinGW too, and fails every run).
[[ $(dpkg --print-architecture) == amd64 ]] || { echo "Skipping the Windows build: Wine runs its x86-64 programs only on amd64, not on $(dpkg --print-architecture)"; exit 0; }

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Beside the Linux build it goes with (build-windows/ beside build/): a
# build for another release, in its own folder, gets its own.
WINDOWS_BUILD="${QUILLVANE_WINDOWS_BUILD_DIR:-$BUILD_DIR-windows}"
# Wine is added by install_packages, under the name the release gives it.
PACKAGES+=(googletest g++-mingw-w64-x86-64-posix nasm nsis libz-mingw-w64-dev dpkg-dev)
UNIT_TESTS=(link_tests frames_tests settings_tests)
# What a windowed program built here may import: Windows' own DLLs.
SYSTEM_DLLS="ADVAPI32.dll COMCTL32.dll comdlg32.dll GDI32.dll KERNEL32.dll msvcrt.dll ole32.dll OLEAUT32.dll SHELL32.dll USER32.dll WS2_32.dll"

step()
{
    echo "windows.sh: $*"
}

skip()
{
    echo "Skipping the Windows build: $*"
    exit 0
}

fail()
{
    echo "windows.sh: FAILED: $*" >&2
    exit 1
}

# The package holding Wine's 64-bit loader: wine64 where the release has
# one (Debian 12 and 13), wine where the loader has moved into it.
wine_package()
{
    local package
    for package in wine64 wine; do
        if apt-cache policy "$package" 2>/dev/null | grep -q '^  Candidate: [^(]'; then
            echo "$package"
            return 0
        fi
    done
    echo wine64
}

# Installs the missing packages without their recommendations (Wine's would
# bring a desktop's worth of libraries that these tests do not use).
install_packages()
{
    local missing=() package log
    for package in "${PACKAGES[@]}"; do
        dpkg -s "$package" 2>/dev/null | grep -q "Status: install ok installed" || missing+=("$package")
    done
    find_wine >/dev/null || missing+=(wine)
    ((${#missing[@]} > 0)) || return 0
    log="$(mktemp)"
    as_root apt-get update >"$log" 2>&1 || skip "cannot update the package lists ($(tail -n 1 "$log"))"
    [[ ${missing[-1]} != wine ]] || missing[-1]="$(wine_package)"
    step "installing ${missing[*]}"
    if as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "${missing[@]}" >>"$log" 2>&1; then
        rm -f "$log"
        return 0
    fi
    skip "cannot install ${missing[*]} ($(tail -n 1 "$log"))"
}

# The viewer is a windowed program (no console comes up with it), and needs
# no DLL that Windows does not have.
check_program()
{
    local exe=$1 dumped dll
    dumped="$(x86_64-w64-mingw32-objdump -p "$exe")"
    grep -q '^Subsystem.*(Windows GUI)' <<<"$dumped" || fail "$exe is not a windowed program"
    while read -r dll; do
        [[ " ${SYSTEM_DLLS,,} " == *" ${dll,,} "* ]] || fail "$exe imports $dll, which Windows does not have"
    done < <(sed -n 's/^\tDLL Name: //p' <<<"$dumped")
    step "QuillvaneCli.exe: windowed, $(stat -c %s "$exe") bytes, imports only $(sed -n 's/^\tDLL Name: //p' <<<"$dumped" | sort -f | tr '\n' ' ')"
}

# ---------------------------------------------------------------------------
# Under Wine, on the private display (the script runs itself there with
# --under-wine).

make_prefix()
{
    local started=$SECONDS
    trap end_wine_prefix EXIT
    make_wine_prefix || fail "$WINE_ERROR"
    step "Wine prefix made in $((SECONDS - started)) s"
}

# "N passed", with ", M skipped" when some were, from a GoogleTest log. A
# program under Wine ends its lines with CR LF (its console is Windows'),
# the carriage returns go first.
gtest_summary()
{
    local passed skipped log
    log="$(tr -d '\r' <"$1")"
    passed="$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\./\1/p' <<<"$log")"
    skipped="$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:/\1/p' <<<"$log")"
    echo "${passed:-0} passed${skipped:+, $skipped skipped}"
}

run_unit_tests()
{
    local test log failed=0
    for test in "${UNIT_TESTS[@]}"; do
        log="$WINDOWS_BUILD/$test.log"
        if "$WINE" "$WINDOWS_BUILD/$test.exe" >"$log" 2>&1; then
            step "$test (Wine): $(gtest_summary "$log")"
        else
            failed=1
            step "$test (Wine): FAILED, output follows"
            grep -vE '^\[ RUN      \]|^\[       OK \]' "$log" || true
        fi
    done
    return "$failed"
}

# The whole-program tests, the viewer being QuillvaneCli.exe under Wine and
# the window's place asked of Windows (tests/e2e/harness.h).
run_window_tests()
{
    local log="$WINDOWS_BUILD/e2e_tests.log"
    if QUILLVANE_VIEWER_COMMAND="$WINE $WINDOWS_BUILD/QuillvaneCli.exe" \
        QUILLVANE_WINDOW_PROBE="$WINE $WINDOWS_BUILD/window_probe.exe" \
        "$BUILD_DIR/tests/e2e_tests" --gtest_filter="${QUILLVANE_WINDOWS_E2E_FILTER:-*}" >"$log" 2>&1; then
        step "e2e_tests, the viewer under Wine: $(gtest_summary "$log")"
        return 0
    fi
    step "e2e_tests, the viewer under Wine: FAILED, output follows"
    grep -vE '^\[ RUN      \]|^\[       OK \]' "$log" || true
    return 1
}

under_wine()
{
    make_prefix
    local failed=0
    run_unit_tests || failed=1
    run_window_tests || failed=1
    bash "$ROOT/scripts/windows-package.sh" "$WINDOWS_BUILD" || failed=1
    return "$failed"
}

# ---------------------------------------------------------------------------

if [[ ${1:-} == --under-wine ]]; then
    under_wine  # WINE, WINESERVER, WINDOWS_BUILD and BUILD_DIR come from the first run
    exit
fi

install_packages
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || skip "no x86_64-w64-mingw32-g++-posix"
WINE="$(find_wine)" || skip "no wine64"
WINESERVER="$(dirname "$WINE")/wineserver"

deps_status=0
DEPS="$(bash "$ROOT/scripts/windows-deps.sh")" || deps_status=$?
((deps_status != 3)) || skip "the dependencies' sources cannot be fetched (scripts/windows-deps.sh says which)"
((deps_status == 0)) || fail "building the dependencies"

started=$SECONDS
mkdir -p "$WINDOWS_BUILD"
build_log="$WINDOWS_BUILD/windows-build.log"
if ! {
    cmake -S "$ROOT/windows" -B "$WINDOWS_BUILD" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DQUILLVANE_WINDOWS_DEPS="$DEPS" &&
        cmake --build "$WINDOWS_BUILD" -j "$JOBS" --target QuillvaneCli window_probe viewer_status \
            "${UNIT_TESTS[@]}" installer &&
        (cd "$WINDOWS_BUILD" && cpack)
} >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    fail "the Windows build (whole log: $build_log)"
fi
grep -E 'warning:' "$build_log" || true
step "viewer, tests, zip and installer built in $((SECONDS - started)) s"
check_program "$WINDOWS_BUILD/QuillvaneCli.exe"

build_project >/dev/null
export WINE WINESERVER WINDOWS_BUILD BUILD_DIR
on_private_display bash "${BASH_SOURCE[0]}" --under-wine
