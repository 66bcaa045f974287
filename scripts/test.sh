#!/usr/bin/env bash
# Sets up a Debian 13 or 12 machine, builds the project and runs every test,
# then runs the suite again in a Debian root of the other release.
#
# The one command for developers and CI. Installs with apt-get the packages
# that the build and the tests need and that are missing (as root, or through
# sudo otherwise; a ready machine installs nothing and reaches no network),
# configures and builds into build/ (Release), then runs the whole CTest
# suite, the window tests included, on a private Xvfb display; builds the
# Debian packages of Debian 13 and of this machine's release with sbuild and
# proves them with lintian, piuparts, autopkgtest, a systemd boot and
# reprotest (scripts/package.sh); publishes this release's packages in a
# signed apt repository and installs and upgrades them from it in a fresh
# root (scripts/apt-test.sh); then, in a Debian root of the other
# release (Debian 13 "trixie" on a Debian 12 machine or any other, Debian
# 12 "bookworm" on a Debian 13 one; made with mmdebstrap and cached by
# scripts/root.sh), the packages, the build (into build-RELEASE-ARCH/,
# beside build/) and the CTest suite; cross-builds the
# whole viewer for Windows from the newest release's sources and runs its
# tests, the whole-program tests and its download's checks under Wine
# (scripts/windows.sh: in the Debian 13 root, or on the machine when it is
# Debian 13 itself); runs the camera server against the kernel's virtual
# camera driver and a USB webcam of its own in a small virtual machine
# (scripts/camera-vm.sh), and the service that follows a USB camera there
# with systemd and udev (camera-vm.sh --systemd); runs the
# viewer for a minute against a stream that
# mixes every framing and size (scripts/soak.sh); then fuzzes each fuzz
# target briefly. Every step runs, whichever failed before it (but for the
# packages and the build, without which none can), and the last lines sum
# them up: each step passed (with its time), each skipped and why, each
# that failed, then "steps: N passed, M failed, K skipped", the root's own
# steps named after it ("Debian 13 root: CTest suite"). Exits non-zero when any step or any test fails.
# Works from any directory.
#
# Environment:
#   QUILLVANE_BUILD_DIR  build directory (default: build/ in the repository)
#   JOBS                 parallel build and test jobs (default: nproc)
#   QUILLVANE_STEPS      the steps to run, by name, separated by spaces or
#                        commas (default: all of them): packages build ctest
#                        package apt root windows camera soak fuzz; ctest,
#                        windows, camera and soak bring packages and build
#                        with them
#   QUILLVANE_FUZZ_SECONDS  seconds of fuzzing per fuzz target after the
#                        tests (default 15; 0 skips)
#   QUILLVANE_PACKAGE_CHECK  0 skips the package check (default 1)
#   QUILLVANE_SOAK_SECONDS  length of the soak run (default 60; 0 skips)
#   QUILLVANE_ROOT_RELEASE  the release of the root step (default: trixie,
#                        or bookworm on a Debian 13 machine; "none" skips it)
#   QUILLVANE_STEP_REPORT  a file that gets one line per step run,
#                        "OUTCOME<TAB>SECONDS or -<TAB>NAME<TAB>REASON" (the
#                        root step reads its inner run's steps from it)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The window tests need an X display of their own (see on_private_display).
run_tests()
{
    on_private_display ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS"
}

# A short pass of every fuzz target over the frame stream, the settings
# file, and what a network camera and the command line give the server
# (QUILLVANE_FUZZ_SECONDS per target; 0 skips it). scripts/fuzz.sh runs
# longer ones.
run_short_fuzz()
{
    local seconds="${QUILLVANE_FUZZ_SECONDS:-15}"
    if ((seconds <= 0)); then
        echo "Skipping the fuzzing: QUILLVANE_FUZZ_SECONDS=$seconds."
        return 0
    fi
    FUZZ_COVERAGE=0 bash "$ROOT/scripts/fuzz.sh" "$seconds"
}

# The Debian packages, built and proved with Debian's tools
# (scripts/package.sh: sbuild, lintian, piuparts, autopkgtest, the unit
# under systemd, reprotest) for Debian 13 and this machine's own release,
# on this machine's architecture; QUILLVANE_PACKAGE_CHECK=0 skips it, saying
# so. The other architecture is the release check's (scripts/arm64.sh).
run_package_check()
{
    if [[ ${QUILLVANE_PACKAGE_CHECK:-1} == 0 ]]; then
        echo "Skipping the package check: QUILLVANE_PACKAGE_CHECK=0."
        return 0
    fi
    local releases=(--release trixie)
    # Debian 12 first: Debian 13's upgrade check starts from its build.
    [[ $(host_release) == bookworm ]] && releases=(--release bookworm --release trixie)
    bash "$ROOT/scripts/package.sh" "${releases[@]}" --arch "$(dpkg --print-architecture)"
}

# The apt repository of the packages that the package step made (in
# /var/cache/quillvane/debs/), served to a fresh root of this release that
# installs, upgrades and refuses another key's repository. scripts/release.sh
# runs it for every release.
run_apt_test()
{
    local release
    release="$(host_release)"
    case $release in
        bookworm | trixie) bash "$ROOT/scripts/apt-test.sh" "$release" ;;
        *) echo "Skipping the apt repository test: the repository has no suite for this machine's release (${release:-none})" ;;
    esac
}

# This machine's release: its code name (a derivative's is its own).
host_release()
{
    (. /etc/os-release && echo "${VERSION_CODENAME:-}")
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

# The root step: this suite once more, in a Debian root of the other release
# on this machine's architecture (scripts/root.sh makes it, or says why it
# cannot), with a build folder of its own (build-RELEASE-ARCH/ beside
# build/): the packages, the build, the CTest
# suite, and in the Debian 13 root the Windows build. Each of its steps counts as a step of this run, named after
# the root.
run_root_step()
{
    # The packages of both releases are the package step's (sbuild and
    # autopkgtest in their own roots), so the root runs the suite alone.
    local release=$1 label=$2 arch report status=0 inner="packages build ctest"
    arch="$(dpkg --print-architecture)"
    [[ $release == trixie && $(host_release) != trixie ]] && inner+=" windows"
    report="$(mktemp /tmp/quillvane-steps.XXXXXX)"
    echo "== $label: $release $arch root, steps: $inner"
    bash "$ROOT/scripts/root.sh" "$release" "$arch" -- env \
        QUILLVANE_BUILD_DIR="$BUILD_DIR-$release-$arch" QUILLVANE_STEPS="$inner" \
        QUILLVANE_STEP_REPORT="$report" bash "$ROOT/scripts/test.sh" 2>&1 | tee "$report.log" || status=$?
    local outcome name reason took found=0
    while IFS=$'\t' read -r outcome took name reason; do
        found=1
        [[ $took == - ]] && took=""
        count_step "$outcome" "$label: $name" "$reason" "$took"
    done <"$report"
    if ((found == 0)); then
        reason="$(grep -m 1 -E '^Skipping ' "$report.log" || true)"
        if ((status == 77)) && [[ -n $reason ]]; then
            count_step skipped "$label" "$reason"
        else
            count_step failed "$label" "the root could not be made or entered (status $status)"
        fi
    fi
    rm -f "$report" "$report.log"
}

# Every step's outcome, for the summary at the end.
passed=0
failed=0
passed_steps=()
failed_steps=()
skipped_steps=()

# Counts one step's outcome (and writes it to QUILLVANE_STEP_REPORT):
#   count_step passed|failed|skipped NAME REASON SECONDS
count_step()
{
    local took=""
    [[ -n ${4:-} ]] && took="$(($4 / 60)) min $(($4 % 60)) s"
    case $1 in
        passed)
            passed=$((passed + 1))
            passed_steps+=("$2${took:+ ($took)}")
            ;;
        failed)
            failed=$((failed + 1))
            failed_steps+=("$2${3:+ ($3)}${took:+ ($took)}")
            ;;
        skipped) skipped_steps+=("$2 (${3:-})") ;;
    esac
    if [[ -n ${QUILLVANE_STEP_REPORT:-} ]]; then
        printf '%s\t%s\t%s\t%s\n' "$1" "${4:--}" "$2" "${3:-}" >>"$QUILLVANE_STEP_REPORT"
    fi
}

# Runs one step, its output shown as it comes: step NAME COMMAND [ARGS...]
# A step that says it skips (a line "Skipping ..." or "... skipped: WHY")
# counts as skipped, with that line as its reason.
step()
{
    local name=$1 log status=0 reason started=$SECONDS
    shift
    log="$(mktemp)"
    "$@" 2>&1 | tee "$log" || status=$?
    reason="$(grep -m 1 -E '^Skipping |^[A-Za-z ]+ skipped: ' "$log" || true)"
    rm -f "$log"
    if ((status != 0)); then
        count_step failed "$name" "" $((SECONDS - started))
    elif [[ -n $reason ]]; then
        count_step skipped "$name" "$reason"
    else
        count_step passed "$name" "" $((SECONDS - started))
    fi
    return "$status"
}

# One line per step, passed with its time, skipped with why, failed; then
# the counts.
summary()
{
    local line
    for line in "${passed_steps[@]}"; do
        echo "passed: $line"
    done
    for line in "${skipped_steps[@]}"; do
        echo "skipped: $line"
    done
    for line in "${failed_steps[@]}"; do
        echo "failed: $line"
    done
    echo "steps: $passed passed, $failed failed, ${#skipped_steps[@]} skipped (in $((SECONDS / 60)) min $((SECONDS % 60)) s)"
}

# The whole run, in a function: bash reads it all before it starts, so that
# an edit of this file (a pull) during a run cannot change the rest of it.
main()
{
    # The steps chosen (QUILLVANE_STEPS, all by default); the ones that run the
    # build bring the packages and the build with them.
    selected=" ${QUILLVANE_STEPS:-packages build ctest package apt root windows camera soak fuzz} "
    selected="${selected//,/ }"
    for name in $selected; do
        case $name in
            packages | build | ctest | package | apt | root | windows | camera | soak | fuzz) ;;
            *)
                echo "QUILLVANE_STEPS: no step '$name' (packages build ctest package apt root windows camera soak fuzz)" >&2
                exit 2
                ;;
        esac
    done
    chosen()
    {
        [[ $selected == *" $1 "* ]]
    }
    if chosen ctest || chosen windows || chosen camera || chosen soak; then
        selected+="packages build "
    fi
    trap summary EXIT

    # The root's release: Debian 13 beside any other, Debian 12 beside Debian 13.
    # The Windows build comes from the newest release's sources: on a Debian 13
    # machine here, elsewhere in the Debian 13 root.
    if [[ $(host_release) == trixie ]]; then
        root_release="${QUILLVANE_ROOT_RELEASE:-bookworm}"
        windows_here=1
    else
        root_release="${QUILLVANE_ROOT_RELEASE:-trixie}"
        windows_here=0
    fi
    case $root_release in
        trixie) root_label="Debian 13 root" ;;
        bookworm) root_label="Debian 12 root" ;;
        *) root_label="Debian $root_release root" ;;
    esac

    # Without the packages or the build nothing else can run; the other steps
    # all run, whichever failed before them.
    if chosen packages; then
        step "packages" install_missing_packages || exit 1
    fi
    if chosen build; then
        step "build" build_project || exit 1
    fi
    chosen ctest && { step "CTest suite" run_tests || true; }
    chosen package && { step "Debian package" run_package_check || true; }
    chosen apt && { step "apt repository" run_apt_test || true; }
    if chosen root; then
        if [[ $root_release == none ]]; then
            count_step skipped "the other release's root" "Skipping the root step: QUILLVANE_ROOT_RELEASE=none"
        elif [[ $(dpkg --print-architecture) != amd64 && $(dpkg --print-architecture) != arm64 ]]; then
            count_step skipped "$root_label" "Skipping the $root_label: no Debian root for $(dpkg --print-architecture)"
        else
            run_root_step "$root_release" "$root_label"
        fi
    fi
    if chosen windows; then
        if ((windows_here)); then
            step "Windows build under Wine" bash "$ROOT/scripts/windows.sh" || true
        elif ! chosen root || [[ $root_release != trixie ]]; then
            count_step skipped "Windows build under Wine" \
                "Skipping the Windows build here: it is built from Debian 13's sources, in the Debian 13 root (step root)"
        fi
    fi
    chosen camera && { step "camera VM" bash "$ROOT/scripts/camera-vm.sh" || true; }
    chosen camera && { step "camera service VM" bash "$ROOT/scripts/camera-vm.sh" --systemd || true; }
    chosen soak && { step "soak run" run_short_soak || true; }
    chosen fuzz && { step "fuzzing" run_short_fuzz || true; }
    ((failed == 0))
}

main "$@"
exit
