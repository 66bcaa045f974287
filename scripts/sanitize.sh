#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug, -DQUILLVANE_SANITIZE=ON) into build-asan/ and runs the whole CTest
# suite with leak checking, the window tests included (under xvfb-run when
# there is no display).
#
# Usage: scripts/sanitize.sh [ctest arguments...]   e.g. -R Raw, -L gui
#
# A leak, a memory error or undefined behaviour in any test process, the
# viewer that the window tests start included, fails that test. Leaks that
# lie wholly inside Qt, OpenCV's HighGUI, X11, fontconfig or GLib are
# suppressed by tests/sanitizer/lsan.supp (each entry says why); every other
# leak is reported. Installs the packages the suite needs when missing, as
# scripts/test.sh does. Exits with ctest's status.
#
# Environment:
#   JOBS  parallel build and test jobs (default: nproc)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/test.sh"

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

run_sanitized_tests()
{
    local ctest=(ctest --test-dir "$ASAN_BUILD" --output-on-failure --no-tests=error -j "$JOBS" "$@")
    if [[ -n ${DISPLAY:-} ]]; then
        "${ctest[@]}"
    else
        xvfb-run -a -s "-screen 0 1920x1200x24" "${ctest[@]}"
    fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    install_missing_packages
    sanitizer_environment
    build_sanitized
    run_sanitized_tests "$@"
fi
