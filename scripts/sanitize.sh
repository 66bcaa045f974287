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

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
sanitizer_environment
build_sanitized
ctest_on_some_display "$ASAN_BUILD" "$@"
