#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the project and runs every test.
#
# The one command for developers and CI. Installs with apt-get the packages
# that the build and the tests need and that are missing (as root, or through
# sudo otherwise; a ready machine installs nothing and reaches no network),
# configures and builds into build/ (Release), then runs the whole CTest
# suite, the window tests included, on a private Xvfb display, then fuzzes
# each fuzz target briefly. Exits non-zero
# when any step or any test fails. Works from any directory.
#
# Environment:
#   QUILLVANE_BUILD_DIR  build directory (default: build/ in the repository)
#   JOBS                 parallel build and test jobs (default: nproc)
#   QUILLVANE_FUZZ_SECONDS  seconds of fuzzing per fuzz target after the
#                        tests (default 15; 0 skips)
#
# Sourced, as scripts/demo.sh does, it only defines its functions and
# variables.

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLVANE_BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"

# Compiler and build tools; OpenCV, libjpeg-turbo, GoogleTest and Google
# Benchmark; the X server, key typing, screenshots and window inspection of
# the window tests (xvfb-run needs xauth).
PACKAGES=(
    build-essential cmake pkg-config
    libopencv-dev libopencv-videoio-dev libturbojpeg0-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth xdotool imagemagick x11-utils libx11-dev
)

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

install_missing_packages()
{
    local missing=() package status
    for package in "${PACKAGES[@]}"; do
        status="$(dpkg -s "$package" 2>/dev/null || true)"
        [[ $status == *"Status: install ok installed"* ]] || missing+=("$package")
    done
    if ((${#missing[@]} == 0)); then
        echo "All packages present."
        return 0
    fi
    echo "Installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

build_project()
{
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$BUILD_DIR" -j "$JOBS"
}

# The window tests need an X display of their own: a fresh Xvfb, whatever
# display the caller has, so that nothing pops up on a desktop and every run
# starts from an empty screen without a window manager. -noreset: an X server
# that resets when its last client leaves refuses the connections that come
# in meanwhile, and each test's viewer is often the first client after the
# last one left.
run_tests()
{
    xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" \
        ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS"
}

# A short pass of every fuzz target over the frame stream and the settings
# file (QUILLVANE_FUZZ_SECONDS per target; 0 skips it). scripts/fuzz.sh
# runs longer ones.
run_short_fuzz()
{
    local seconds="${QUILLVANE_FUZZ_SECONDS:-15}"
    ((seconds > 0)) || return 0
    FUZZ_COVERAGE=0 bash "$ROOT/scripts/fuzz.sh" "$seconds"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    install_missing_packages
    build_project
    run_tests
    run_short_fuzz
fi
