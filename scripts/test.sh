#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the project and runs every test.
#
# The one command for developers and CI. Installs with apt-get the packages
# that the build and the tests need and that are missing (as root, or through
# sudo otherwise; a ready machine installs nothing and reaches no network),
# configures and builds into build/ (Release), then runs the whole CTest
# suite, the window tests included, on a private Xvfb display; builds,
# checks, installs, runs and removes the Debian package (scripts/package.sh);
# cross-builds the whole viewer for Windows and runs its tests, the
# whole-program tests and its download's checks under Wine
# (scripts/windows.sh, which says so when it must skip);
# runs the viewer for a minute against a stream that mixes every framing
# and size (scripts/soak.sh); then fuzzes each fuzz target briefly. Every
# step runs, whichever failed before it (but for the packages and the
# build, without which none can), and the last lines sum them up: each
# step skipped and why, each that failed, then "steps: N passed, M failed,
# K skipped". Exits non-zero when any step or any test fails. Works from
# any directory.
#
# Environment:
#   QUILLVANE_BUILD_DIR  build directory (default: build/ in the repository)
#   JOBS                 parallel build and test jobs (default: nproc)
#   QUILLVANE_FUZZ_SECONDS  seconds of fuzzing per fuzz target after the
#                        tests (default 15; 0 skips)
#   QUILLVANE_PACKAGE_CHECK  0 skips the package check, which installs the
#                        package on this machine for a minute (default 1)
#   QUILLVANE_SOAK_SECONDS  length of the soak run (default 60; 0 skips)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The window tests need an X display of their own (see on_private_display).
run_tests()
{
    on_private_display ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS"
}

# A short pass of every fuzz target over the frame stream and the settings
# file (QUILLVANE_FUZZ_SECONDS per target; 0 skips it). scripts/fuzz.sh
# runs longer ones.
run_short_fuzz()
{
    local seconds="${QUILLVANE_FUZZ_SECONDS:-15}"
    if ((seconds <= 0)); then
        echo "Skipping the fuzzing: QUILLVANE_FUZZ_SECONDS=$seconds."
        return 0
    fi
    FUZZ_COVERAGE=0 bash "$ROOT/scripts/fuzz.sh" "$seconds"
}

# The Debian package, from its build to its removal (QUILLVANE_PACKAGE_CHECK=0
# skips it, saying so).
run_package_check()
{
    if [[ ${QUILLVANE_PACKAGE_CHECK:-1} == 0 ]]; then
        echo "Skipping the package check: QUILLVANE_PACKAGE_CHECK=0."
        return 0
    fi
    bash "$ROOT/scripts/package.sh"
}

# A short soak run (QUILLVANE_SOAK_SECONDS; 0 skips it). scripts/soak.sh
# runs the twenty-minute one.
run_short_soak()
{
    local seconds="${QUILLVANE_SOAK_SECONDS:-60}"
    if ((seconds <= 0)); then
        echo "Skipping the soak run: QUILLVANE_SOAK_SECONDS=$seconds."
        return 0
    fi
    bash "$ROOT/scripts/soak.sh" "$seconds"
}

# Every step's outcome, for the summary at the end.
passed=0
failed=0
failed_steps=()
skipped_steps=()

# Runs one step, its output shown as it comes: step NAME COMMAND [ARGS...]
# A step that says it skips (a line "Skipping ..." or "... skipped: WHY")
# counts as skipped, with that line as its reason.
step()
{
    local name=$1 log status=0 reason
    shift
    log="$(mktemp)"
    "$@" 2>&1 | tee "$log" || status=$?
    reason="$(grep -m 1 -E '^Skipping |^[A-Za-z ]+ skipped: ' "$log" || true)"
    rm -f "$log"
    if ((status != 0)); then
        failed=$((failed + 1))
        failed_steps+=("$name")
    elif [[ -n $reason ]]; then
        skipped_steps+=("$name ($reason)")
    else
        passed=$((passed + 1))
    fi
    return "$status"
}

# One line per step skipped or failed, then the counts.
summary()
{
    local line
    for line in "${skipped_steps[@]}"; do
        echo "skipped: $line"
    done
    for line in "${failed_steps[@]}"; do
        echo "failed: $line"
    done
    echo "steps: $passed passed, $failed failed, ${#skipped_steps[@]} skipped"
}
trap summary EXIT

# Without the packages or the build nothing else can run; the other steps
# all run, whichever failed before them.
step "packages" install_missing_packages || exit 1
step "build" build_project || exit 1
step "CTest suite" run_tests || true
step "Debian package" run_package_check || true
step "Windows build under Wine" bash "$ROOT/scripts/windows.sh" || true
step "soak run" run_short_soak || true
step "fuzzing" run_short_fuzz || true
((failed == 0))
