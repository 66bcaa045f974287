#!/usr/bin/env bash
# Builds, tests and packages the project for arm64 (64-bit ARM: a Raspberry
# Pi 4 or 5, a Jetson-class board) on an amd64 machine, in emulated Debian
# roots (scripts/root.sh: mmdebstrap, qemu-user through binfmt). For each
# release asked (default: bookworm and trixie):
#
#   1. installs the build's -dev packages and the tests' tools into the
#      release's arm64 work root (apt under qemu);
#   2. cross-builds everything, tests and benchmarks included, into
#      build-arm64-RELEASE/ with the release's own g++-aarch64-linux-gnu
#      (on this machine when it runs that release, in the release's amd64
#      work root otherwise) against the arm64 root's headers and libraries
#      (cmake/aarch64-linux-gnu.cmake); a warning fails the build. Compiling
#      under emulation would take many times as long;
#   3. runs the whole CTest suite inside the arm64 root, every test program
#      under qemu-user, the window tests on a private Xvfb display there,
#      with their waits stretched (QUILLVANE_TIME_SCALE); a test that cannot
#      work under qemu-user says why and counts as skipped;
#   4. makes the arm64 packages and proves them (scripts/package.sh
#      --release RELEASE --arch arm64: cross-built by sbuild, lintian, and
#      piuparts and autopkgtest in the arm64 tarball under qemu-user).
#
# Prints a line per step with its time, the tests passed, failed and
# skipped with each skip's reason, and ends with one line per release.
# Exits non-zero when a step or a test fails. When the machine is not amd64
# or emulation cannot be had, it says so in one line and exits 0.
#
# Usage: scripts/arm64.sh [RELEASE...]      (bookworm, trixie)
# Environment:
#   QUILLVANE_TIME_SCALE   factor on the tests' waits (default 4: two
#                          emulated cores; 1 is a fast machine's)
#   QUILLVANE_ARM64_PACKAGE  0 leaves out step 4 (default 1)
#   JOBS                   parallel build and test jobs (default: nproc)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The half of on_cross_side that runs where the compiler is (see there).
CROSS_SIDE=()
if [[ ${1:-} == --cross-side ]]; then
    shift
    CROSS_SIDE=("$@")
    set --
fi
RELEASES=("$@")
((${#RELEASES[@]} > 0)) || RELEASES=(bookworm trixie)
export QUILLVANE_TIME_SCALE="${QUILLVANE_TIME_SCALE:-4}"
CROSS_PACKAGES=(g++-aarch64-linux-gnu cmake make pkg-config)

step()
{
    echo "arm64.sh: $*"
}

# The seconds since a step's start, for its line.
since()
{
    echo "$((SECONDS - $1)) s"
}

if [[ $(dpkg --print-architecture) != amd64 ]]; then
    echo "Skipping the emulated arm64 build: this machine is $(dpkg --print-architecture); scripts/test.sh tests it as it is"
    exit 0
fi
for release in "${RELEASES[@]}"; do
    case $release in
        bookworm | trixie) ;;
        *)
            echo "arm64.sh: unknown release $release (bookworm or trixie)" >&2
            exit 2
            ;;
    esac
done
[[ -f $ROOT/scripts/root.sh ]] || {
    echo "Skipping the emulated arm64 build: scripts/root.sh, which makes the Debian roots, is missing"
    exit 0
}
# shellcheck source=root.sh
source "$ROOT/scripts/root.sh"

HOST_RELEASE="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"


# ---------------------------------------------------------------------------
# The steps of one release

# Installs PACKAGES (common.sh's list: the build's and the tests' packages)
# into the release's arm64 work root, apt's output going to LOG. Status 77
# (scripts/root.sh's) when the root cannot be had here, its "Skipping ..."
# line in LOG.
prepare_target_root()
{
    local release=$1 log=$2
    in_root "$release" arm64 bash -c "source '$ROOT/scripts/common.sh' && install_missing_packages" >"$log" 2>&1
}

# Where the release's cross compiler runs: "" for this machine, or the
# release's amd64 work root. Installs the compiler there.
prepare_cross_compiler()
{
    local release=$1
    if [[ $release == "$HOST_RELEASE" ]]; then
        (PACKAGES=("${CROSS_PACKAGES[@]}") && BUILD_DEPENDS=0 && install_missing_packages >/dev/null)
    else
        in_root "$release" amd64 bash -c \
            "source '$ROOT/scripts/common.sh' && PACKAGES=(${CROSS_PACKAGES[*]}) && BUILD_DEPENDS=0 && install_missing_packages" >/dev/null
    fi
}

# The arm64 root as the cross build sees it: an overlay of it, mounted at
# the same path wherever the compiler runs (this machine or the release's
# amd64 root), in which the root's absolute symbolic links (libz.so ->
# /lib/aarch64-linux-gnu/..., liblapack.so.3 -> /etc/alternatives/...) name
# the files they name inside the root: seen from outside, they would name
# the build machine's own files, or none. The root itself is not touched.
sysroot_mount()
{
    echo "/mnt/quillvane-arm64-$1"
}

# In a mount namespace of its own: mounts the overlay of the arm64 root
# LOWER at sysroot_mount, its changes kept in BUILD/sysroot/ (made afresh
# each time, so that an upgraded root is seen as it is), fixes the links,
# then runs the command.
#   cross_side RELEASE BUILD LOWER COMMAND [ARGS...]
cross_side()
{
    local release=$1 build=$2 lower=$3 mount link target next i
    shift 3
    mount="$(sysroot_mount "$release")"
    rm -rf "$build/sysroot"
    mkdir -p "$build/sysroot/upper" "$build/sysroot/work" "$mount"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$build/sysroot/upper,workdir=$build/sysroot/work" "$mount" ||
        return 1
    while IFS= read -r link; do
        target="$(readlink "$link")"
        for ((i = 0; i < 10; i++)); do
            [[ -L $mount$target ]] || break
            next="$(readlink "$mount$target")"
            [[ $next == /* ]] || next="$(dirname "$target")/$next"
            target=$next
        done
        ln -sfn "$mount$target" "$link"
    done < <(find "$mount/usr/lib/aarch64-linux-gnu" -type l -lname '/*')
    "$@"
}

# Runs a command where the release's cross compiler is, with the overlay of
# the arm64 root at sysroot_mount: on this machine when it runs the
# release, in the release's amd64 work root otherwise (which sees the roots'
# cache at its own path). The mounts go with the command's mount namespace.
#   on_cross_side RELEASE BUILD COMMAND [ARGS...]
on_cross_side()
{
    local release=$1 build=$2 lower
    shift 2
    lower="$(root_path "$release" arm64)" || return 1
    if [[ $release == "$HOST_RELEASE" ]]; then
        unshare --mount --propagation private -- bash "$ROOT/scripts/arm64.sh" --cross-side "$release" "$build" "$lower" "$@"
    else
        in_root "$release" amd64 bash "$ROOT/scripts/arm64.sh" --cross-side "$release" "$build" "$lower" "$@"
    fi
}

cross_build()
{
    local release=$1 build=$2 log="$2/build.log"
    # What CMake found in another root would stay in its cache.
    if [[ -f $build/CMakeCache.txt ]] &&
        ! grep -qx "QUILLVANE_SYSROOT:[A-Z]*=$(sysroot_mount "$release")" "$build/CMakeCache.txt"; then
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    fi
    # The CTest time limits are fixed when the build is configured.
    if ! on_cross_side "$release" "$build" env QUILLVANE_TIME_SCALE="$QUILLVANE_TIME_SCALE" bash -c "
        cmake -S '$ROOT' -B '$build' -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE='$ROOT/cmake/aarch64-linux-gnu.cmake' \
            -DQUILLVANE_SYSROOT='$(sysroot_mount "$release")' &&
        cmake --build '$build' -j '$JOBS'" >"$log" 2>&1; then
        tail -n 30 "$log"
        return 1
    fi
    if grep -q 'warning:' "$log"; then
        grep -A3 'warning:' "$log"
        return 1
    fi
}

# Every CTest test inside the arm64 root, on a private X display there;
# the log goes to BUILD/ctest.log.
run_suite()
{
    local release=$1 build=$2
    in_root "$release" arm64 env QUILLVANE_TIME_SCALE="$QUILLVANE_TIME_SCALE" bash -c "
        source '$ROOT/scripts/common.sh' &&
        on_private_display ctest --test-dir '$build' --output-on-failure --no-tests=error -j '$JOBS'" \
        >"$build/ctest.log" 2>&1
}

# "P passed, F failed, S skipped" from a CTest log, then one line per test
# that did not pass, with what it printed on skipping.
suite_counts()
{
    local log=$1 total failed skipped
    total="$(sed -nE 's/.* tests failed out of ([0-9]+)$/\1/p' "$log" | tail -n 1)"
    failed="$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of.*/\1/p' "$log" | tail -n 1)"
    skipped="$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)"
    [[ -n $total ]] || {
        echo "no CTest summary"
        return
    }
    echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}

suite_details()
{
    local log=$1 details=$2 line name
    grep -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|Skipped|Not Run|SEGFAULT|Child aborted|Subprocess aborted)\)$' "$log" |
        sed -E 's/^[[:space:]]*[0-9]+ - //' | while read -r line; do
        echo "    $line"
        [[ $line == *"(Skipped)" ]] || continue
        # The reason it gave, from CTest's record of every test's output:
        # the line after GoogleTest's "Skipped", or a script's "Skipping ...".
        name="${line% (Skipped)}"
        name="${name%%  # *}"
        awk -v n="$name" '
            / Testing: / { on = index(substr($0, index($0, " Testing: ") + 10), n) == 1; next }
            on && /: Skipped$/ { getline; print "      " $0; exit }
            on && /^Skipping / { print "      " $0; exit }' "$details"
    done
}

# ---------------------------------------------------------------------------

if ((${#CROSS_SIDE[@]} > 0)); then
    cross_side "${CROSS_SIDE[@]}"
    exit
fi

declare -A SUMMARY
status=0
for release in "${RELEASES[@]}"; do
    started=$SECONDS
    build="$ROOT/build-arm64-$release"
    mkdir -p "$build"
    step "$release: the arm64 root and its packages"
    t=$SECONDS
    root_status=0
    prepare_target_root "$release" "$build/packages.log" || root_status=$?
    if ((root_status == 77)); then
        grep -m 1 '^Skipping ' "$build/packages.log" || echo "Skipping the Debian $release arm64 root: see $build/packages.log"
        SUMMARY[$release]="skipped: no arm64 root here"
        continue
    fi
    if ((root_status != 0)); then
        tail -n 20 "$build/packages.log"
        step "$release: FAILED: the arm64 root or its packages could not be had (log: $build/packages.log)"
        SUMMARY[$release]="failed: no arm64 root"
        status=1
        continue
    fi
    step "  $(root_path "$release" arm64), $(since "$t")"

    step "$release: the cross compiler"
    t=$SECONDS
    if ! prepare_cross_compiler "$release"; then
        step "$release: FAILED: g++-aarch64-linux-gnu could not be installed"
        SUMMARY[$release]="failed: no cross compiler"
        status=1
        continue
    fi
    step "  $(on_cross_side "$release" "$build" aarch64-linux-gnu-g++ --version | head -n 1), $(since "$t")"

    step "$release: cross build into $build"
    t=$SECONDS
    if ! cross_build "$release" "$build"; then
        step "$release: FAILED: the cross build (log: $build/build.log)"
        SUMMARY[$release]="failed: the build"
        status=1
        continue
    fi
    step "  no warnings, $(since "$t")"

    step "$release: CTest suite under qemu-user (QUILLVANE_TIME_SCALE=$QUILLVANE_TIME_SCALE)"
    t=$SECONDS
    suite_status=0
    run_suite "$release" "$build" || suite_status=$?
    counts="$(suite_counts "$build/ctest.log")"
    step "  $counts, $(since "$t") (log: $build/ctest.log)"
    suite_details "$build/ctest.log" "$build/Testing/Temporary/LastTest.log"
    ((suite_status == 0)) || status=1
    SUMMARY[$release]="tests $counts"

    if [[ ${QUILLVANE_ARM64_PACKAGE:-1} == 0 ]]; then
        echo "Skipping the $release arm64 package: QUILLVANE_ARM64_PACKAGE=0"
    else
        step "$release: the arm64 package (scripts/package.sh --release $release --arch arm64)"
        t=$SECONDS
        if bash "$ROOT/scripts/package.sh" --release "$release" --arch arm64 2>&1 | sed 's/^/    /'; then
            SUMMARY[$release]+="; package made and proved"
        else
            SUMMARY[$release]+="; package FAILED"
            status=1
        fi
        step "  $(since "$t")"
    fi
    SUMMARY[$release]+="; $(since "$started") in all"
done

for release in "${RELEASES[@]}"; do
    step "Debian $release arm64: ${SUMMARY[$release]:-not run}"
done
exit "$status"
