#!/usr/bin/env bash
# Builds the project with ThreadSanitizer (Debug, -DQUILLVANE_TSAN=ON) into
# build-tsan/ and runs the camera server's tests under it: every folder's
# unit tests (CTest labels "buildd" and "stream": the server's serving
# loop, encoding workers, the reader threads of cameras and network streams,
# many viewers at once, and the client's folders beside them), then the whole-program tests that start the real QuillvaneSrv (the
# viewer against it in a window, the shaped link, the flag lists), on a
# private X display when there is none.
#
# Usage: scripts/tsan.sh [ctest arguments...]
#   With arguments, runs the tests they select instead: e.g. -R client_run,
#   or -E '^$' for the whole suite.
#
# Every process of the run (the test programs, and the servers and viewers
# they start) writes its reports to a file of its own in
# build-tsan/tsan-reports/, emptied first: a race, a lock-order inversion
# or any other report, in any process, fails the run, and the reports are
# printed at the end. A test process that reported anything also fails its
# test (status 66). Reports from inside the libraries that are not built
# with ThreadSanitizer (OpenCV's TBB and GDAL, Qt, libavcodec), whose own
# atomics and locks it cannot see, are suppressed by
# tests/sanitizer/tsan.supp (each entry says why); the suppressions used
# are counted at the end. Installs the packages the suite needs when
# missing, as scripts/test.sh does. Exits non-zero when a test fails or any
# report was written.
#
# Environment:
#   JOBS                  parallel build and test jobs (default: nproc)
#   QUILLVANE_TIME_SCALE  how much longer the tests wait (default here: 4)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The whole-program tests that start QuillvaneSrv, but one: the video file
# test watches the screen for 4 colours at 1 fps with 3 s to spare, not
# stretched by the time scale, which the sanitized viewer and test program
# (Debug) use up however long the colours last; the server under TSan keeps
# its 1 fps.
WHOLE_PROGRAM_TESTS='^(EveryFramingAndLink/ServedFraming|ServerToViewer)\.|^network\.|server_flags_match_help$'
TOO_TIGHT_UNDER_TSAN='^ServerToViewer\.VideoFileFramesAreShownOneByOneInOrder$'

# Prints every report the run's processes wrote and the suppressions they
# used; fails when there is any report.
tell_reports()
{
    local file reports=() status=0
    for file in "$TSAN_REPORTS"/report.*; do
        [[ -e $file ]] || continue
        if grep -qE '^(WARNING|ERROR|FATAL): ThreadSanitizer|ThreadSanitizer: CHECK failed' "$file"; then
            reports+=("$file")
        fi
    done
    echo "ThreadSanitizer suppressions used (times, entry), over all processes:"
    cat "$TSAN_REPORTS"/report.* 2>/dev/null |
        awk '/^ThreadSanitizer: Matched [0-9]+ suppressions/ { on = 1; next }
             on && /^[0-9]+ [a-z_]+:/ { count[$2] += $1; next }
             { on = 0 }
             END { for (entry in count) printf "  %6d %s\n", count[entry], entry }' | sort -k2
    if ((${#reports[@]} > 0)); then
        for file in "${reports[@]}"; do
            echo "==== $file"
            cat "$file"
        done
        echo "ThreadSanitizer reports: ${#reports[@]} processes reported" \
            "$(cat "${reports[@]}" | grep -cE '^(WARNING|ERROR|FATAL): ThreadSanitizer|ThreadSanitizer: CHECK failed')" \
            "times (files in $TSAN_REPORTS)"
        status=1
    else
        echo "ThreadSanitizer reports: none"
    fi
    return "$status"
}

# The sanitized programs run several times slower; the window tests' waits
# (and CTest's limits, taken when the build is configured) stretch to fit.
export QUILLVANE_TIME_SCALE="${QUILLVANE_TIME_SCALE:-4}"

install_missing_packages
build_tsan
rm -rf "$TSAN_REPORTS"
mkdir -p "$TSAN_REPORTS"
# Open to all, sticky: a test's child that gives up root (to be refused a
# file) writes its reports there too.
chmod 1777 "$TSAN_REPORTS"
tsan_environment
status=0
if (($# > 0)); then
    ctest_on_some_display "$TSAN_BUILD" "$@" || status=$?
else
    ctest_on_some_display "$TSAN_BUILD" -L '^(buildd|stream)$' || status=$?
    ctest_on_some_display "$TSAN_BUILD" -R "$WHOLE_PROGRAM_TESTS" -E "$TOO_TIGHT_UNDER_TSAN" || status=$?
fi
tell_reports || status=1
exit "$status"
