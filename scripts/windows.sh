#!/usr/bin/env bash
# Builds for 64-bit Windows what needs no OpenCV (base/, the link on
# Winsock, the settings reader: windows/CMakeLists.txt) with Debian's
# MinGW-w64, and runs their tests under Wine, in a fresh Wine prefix of its
# own, without a display.
#
# Installs the cross compiler, Wine and the GoogleTest sources when missing
# (as root, or through sudo). When they cannot be installed it says so in
# one line and exits 0: the Windows build is checked where it can be.
# Otherwise exits non-zero when the build or a test fails.
#
# Environment:
#   QUILLVANE_WINDOWS_BUILD_DIR  build directory (default: build-windows/)
#   JOBS                         parallel build jobs (default: nproc)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WINDOWS_BUILD="${QUILLVANE_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
PACKAGES=(cmake googletest g++-mingw-w64-x86-64-posix wine64)
TESTS=(link_tests settings_tests)

# Installs the missing PACKAGES without their recommendations (Wine's would
# bring a desktop's worth of libraries that headless tests do not use).
# Fails with apt-get's last words in install_error.
install_error=""
install_windows_packages()
{
    local missing=() package log
    for package in "${PACKAGES[@]}"; do
        dpkg -s "$package" 2>/dev/null | grep -q "Status: install ok installed" || missing+=("$package")
    done
    ((${#missing[@]} > 0)) || return 0
    echo "Installing: ${missing[*]}"
    log="$(mktemp)"
    if as_root apt-get update >"$log" 2>&1 &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            -o DPkg::Lock::Timeout=300 "${missing[@]}" >>"$log" 2>&1; then
        rm -f "$log"
        return 0
    fi
    install_error="$(tail -n 1 "$log")"
    rm -f "$log"
    return 1
}

# The Wine loader: wine64 from the wine64 package, or wine.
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

skip()
{
    echo "Windows tests skipped: $*"
    exit 0
}

if ! install_windows_packages; then
    skip "cannot install ${PACKAGES[*]} (${install_error:-apt-get failed})"
fi
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || skip "no x86_64-w64-mingw32-g++-posix"
WINE="$(find_wine)" || skip "no wine64"

cmake -S "$ROOT/windows" -B "$WINDOWS_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$WINDOWS_BUILD" -j "$JOBS" --target "${TESTS[@]}"

# A prefix of its own, made afresh: no state from an earlier run or from the
# user's Wine. No display, and no offer to install Mono or Gecko.
prefix="$(mktemp -d /tmp/quillvane-wine.XXXXXX)"
cleanup()
{
    WINEPREFIX="$prefix" "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

failed=0
for test in "${TESTS[@]}"; do
    log="$WINDOWS_BUILD/$test.log"
    if "$WINE" "$WINDOWS_BUILD/$test.exe" >"$log" 2>&1; then
        echo "$test (Wine): $(grep -E '^\[  PASSED  \]' "$log")"
    else
        failed=1
        echo "$test (Wine): FAILED, output follows"
        grep -vE '^\[ RUN      \]|^\[       OK \]' "$log" || true
    fi
done
exit "$failed"
