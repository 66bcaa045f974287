#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a number of seconds.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  fuzzing time per target (default 30; CI's run of scripts/test.sh
#            gives QUILLVANE_FUZZ_SECONDS, 15 unless set; give 600 or more
#            for a real search)
#   TARGET   the viewer's frame_stream, compressed_frame, multipart_frame,
#            config; the camera server's server_jpeg, server_url,
#            server_options (default: all seven, one after the other)
# Environment:
#   FUZZ_MAX_ALLOCATION_MB  largest single allocation the sanitizer grants
#                           (default 256; 0: no cap, see the limits below)
#   FUZZ_KEEP_GOING=1       fuzz on past crashes, leaks, time-outs and
#                           out-of-memory (libFuzzer's fork mode), collecting
#                           every finding; the status is still non-zero
#                           when there was one
#   FUZZ_COVERAGE=0         skip the source-based coverage report at the end
#   QUILLVANE_FUZZ_BUILD_DIR  the fuzzers' build folder (default: build-fuzz/)
#   JOBS                    build jobs (default: nproc)
#
# Installs the packages it needs when missing (clang and its sanitizer and
# libFuzzer runtimes, and the build's own), configures build-fuzz/ with
# clang++ and -DQUILLVANE_FUZZ=ON, writes the seed corpora from the wire
# module, replays the regression inputs in fuzz/regressions/<target>/, then
# fuzzes. The growing corpus of each target is kept in
# fuzz-out/corpus/<target>/ (not tracked) and its findings (crash-*, leak-*,
# timeout-*, oom-*) go to fuzz-out/findings/<target>/, with the libFuzzer log
# in fuzz-out/logs/<target>.log. Prints executions, edge coverage and
# findings per target, then the lines and branches of the client's and the
# server's code that all the corpora reach; exits non-zero when a regression
# input or a target crashed.
#
# Reproduce a finding: build-fuzz/fuzz/fuzz_<target> FILE (its messages then
# show on standard output).

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_PER_TARGET="${1:-30}"
shift || true
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then
    TARGETS=(frame_stream compressed_frame multipart_frame config server_jpeg server_url server_options)
fi

FUZZ_BUILD="${QUILLVANE_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
OUT="$ROOT/fuzz-out"

# The release's own clang with its libFuzzer and sanitizer runtimes (llvm
# brings the symbolizer for readable reports), and what the build itself
# needs. The unversioned packages follow the release's default clang (14 on
# Debian 12, 19 on Debian 13); a release without the unversioned runtime
# gets the one of its default clang's version.
clang_runtime_package()
{
    if [[ -n "$(apt-cache show libclang-rt-dev 2>/dev/null)" ]]; then
        echo libclang-rt-dev
        return
    fi
    local version
    version="$(apt-cache depends clang 2>/dev/null | sed -nE 's/^ *Depends: clang-([0-9]+)$/\1/p' | head -n 1)"
    echo "libclang-rt-${version:-14}-dev"
}
PACKAGES=(
    clang "$(clang_runtime_package)" llvm
    cmake make pkg-config
    libopencv-dev libopencv-videoio-dev libturbojpeg0-dev
)

# The limits of each target.
#
# A compressed frame header may ask for up to 2 GiB (rows x cols up to
# 2^31 - 1 bytes), which the client reserves before any data arrives, and a
# decoded picture may take up to 3 GiB (the decoders' own limit of 2^30
# pixels). The malloc limit lets the 2 GiB reservation through and reports
# anything larger as out-of-memory. Under AddressSanitizer every such block
# costs seconds (its shadow is written on allocation and on release), so by
# default the allocator refuses single blocks above FUZZ_MAX_ALLOCATION_MB
# (256) and returns null, which the client must take as memory running out;
# FUZZ_MAX_ALLOCATION_MB=0 lifts that cap for a run at full size.
declare -A MAX_LEN=([frame_stream]=65536 [compressed_frame]=65536 [multipart_frame]=65536 [config]=4096
                    [server_jpeg]=16384 [server_url]=1024 [server_options]=2048)
declare -A DICT=([frame_stream]=frames.dict [compressed_frame]=frames.dict [multipart_frame]=frames.dict
                 [config]=config.dict [server_jpeg]=jpeg.dict [server_url]=url.dict
                 [server_options]=server_options.dict)
RSS_LIMIT_MB=4096
MALLOC_LIMIT_MB=2200
TIMEOUT_S=10
MAX_ALLOCATION_MB="${FUZZ_MAX_ALLOCATION_MB:-256}"
if ((MAX_ALLOCATION_MB > 0)); then
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=$MAX_ALLOCATION_MB"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"

build_fuzzers()
{
    cmake -S "$ROOT" -B "$FUZZ_BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLVANE_FUZZ=ON -DQUILLVANE_TESTS=OFF -DQUILLVANE_BENCH=OFF >/dev/null
    local targets=(fuzz_seeds) target
    for target in "${TARGETS[@]}"; do
        targets+=("fuzz_$target")
    done
    cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]}"
}

make_seeds()
{
    rm -rf "$FUZZ_BUILD/seeds"
    "$FUZZ_BUILD/fuzz/fuzz_seeds" "$FUZZ_BUILD/seeds"
}

# Runs the target once over every regression input it has. Non-zero when one
# of them fails.
replay_regressions()
{
    local target=$1 dir="$ROOT/fuzz/regressions/$1"
    [[ -d $dir ]] || return 0
    local inputs=("$dir"/*)
    [[ -e ${inputs[0]} ]] || return 0
    echo "== $target: replaying ${#inputs[@]} regression input(s)"
    "$FUZZ_BUILD/fuzz/fuzz_$target" -rss_limit_mb="$RSS_LIMIT_MB" -malloc_limit_mb="$MALLOC_LIMIT_MB" \
        -timeout="$TIMEOUT_S" "${inputs[@]}" >"$OUT/logs/$target.regressions.log" 2>&1 || {
        echo "!! $target: a regression input fails; see $OUT/logs/$target.regressions.log"
        return 1
    }
}

# The value of a "stat::NAME: value" line of a libFuzzer log.
stat_of()
{
    sed -n "s/^stat::$2: *//p" "$1" | tail -n 1
}

# Edges of the code reached by the corpus of a target, out of all
# its instrumented edges: one pass over the corpus, the same measure for
# every mode and every run.
coverage_of()
{
    local target=$1 log="$OUT/logs/$1.coverage.log"
    "$FUZZ_BUILD/fuzz/fuzz_$target" -runs=0 -max_len="${MAX_LEN[$target]}" -rss_limit_mb="$RSS_LIMIT_MB" \
        -malloc_limit_mb="$MALLOC_LIMIT_MB" -timeout="$TIMEOUT_S" -close_fd_mask=1 \
        "$OUT/corpus/$target" "$FUZZ_BUILD/seeds/$target" >"$log" 2>&1 || true
    local reached total
    reached="$(grep -oE 'INITED cov: [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1)"
    total="$(grep -oE '\(([0-9]+) inline 8-bit counters\)' "$log" | grep -oE '[0-9]+' | head -n 1)"
    echo "${reached:-?}/${total:-?} edges"
}

# Fuzzes one target for SECONDS_PER_TARGET seconds and prints its figures.
# Non-zero when it found something.
fuzz_target()
{
    local target=$1
    local corpus="$OUT/corpus/$target" findings="$OUT/findings/$target" log="$OUT/logs/$target.log"
    mkdir -p "$corpus" "$findings"
    local before mode=() status=0
    before="$(find "$findings" -type f | wc -l)"
    if [[ ${FUZZ_KEEP_GOING:-0} == 1 ]]; then
        mode=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
    fi
    echo "== $target: fuzzing for ${SECONDS_PER_TARGET}s${mode:+ (going on past findings)}"
    touch "$log.start"
    "$FUZZ_BUILD/fuzz/fuzz_$target" "${mode[@]}" \
        -max_total_time="$SECONDS_PER_TARGET" -max_len="${MAX_LEN[$target]}" \
        -rss_limit_mb="$RSS_LIMIT_MB" -malloc_limit_mb="$MALLOC_LIMIT_MB" -timeout="$TIMEOUT_S" \
        -dict="$ROOT/fuzz/${DICT[$target]}" -close_fd_mask=1 -print_final_stats=1 \
        -artifact_prefix="$findings/" \
        "$corpus" "$FUZZ_BUILD/seeds/$target" >"$log" 2>&1 || status=$?

    local executions rate
    executions="$(stat_of "$log" number_of_executed_units)"
    rate="$(stat_of "$log" average_exec_per_sec)"
    if [[ -z $executions ]]; then  # the fork mode's last progress line
        executions="$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')"
        rate="$((${executions:-0} / (SECONDS_PER_TARGET > 0 ? SECONDS_PER_TARGET : 1)))"
    fi
    printf '   executions %s (%s/s), corpus %s files, %s\n' "${executions:-?}" "${rate:-?}" \
        "$(find "$corpus" -type f | wc -l)" "$(coverage_of "$target")"

    local after
    after="$(find "$findings" -type f | wc -l)"
    if ((status != 0 || after > before)); then
        echo "!! $target: $((after - before)) new finding(s), libFuzzer status $status:"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*Assertion|applied frame broke|read_config:|server_[a-z]+:|==[0-9]+== ERROR: libFuzzer)' \
            "$log" | sort | uniq -c | head -n 10 | sed 's/^/   /'
        find "$findings" -type f -newer "$log.start" | sed 's/^/   /'
        echo "   log: $log"
        return 1
    fi
    echo "   no findings"
}

# Lines and branches of the client's code (frames/, link/, the settings
# reader) and the server's (server/) that the corpora of all the targets run
# reach, measured with
# clang's source-based coverage on builds without sanitizers. The 2 GiB
# reservations stay cheap there; address space is capped so that decoded
# pictures past the fuzzing cap fail as they did while fuzzing, not by
# swapping.
report_coverage()
{
    local targets=() target
    for target in "${TARGETS[@]}"; do
        targets+=("coverage_$target")
    done
    cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]}" >/dev/null
    local profiles="$OUT/coverage" binaries=()
    rm -rf "$profiles"
    mkdir -p "$profiles"
    for target in "${TARGETS[@]}"; do
        (
            ulimit -v $((6 * 1024 * 1024))
            LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$FUZZ_BUILD/fuzz/coverage_$target" -runs=0 \
                -max_len="${MAX_LEN[$target]}" -close_fd_mask=3 "$OUT/corpus/$target" "$FUZZ_BUILD/seeds/$target"
        ) >/dev/null 2>&1 || echo "!! coverage run of $target did not finish"
        binaries+=(-object "$FUZZ_BUILD/fuzz/coverage_$target")
    done
    llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
    echo "== coverage of the client's and the server's code by the corpora (source-based):"
    # The first binary is named plainly, the others after -object.
    llvm-cov report "${binaries[@]:1}" -instr-profile="$profiles/all.profdata" \
        "$ROOT/frames" "$ROOT/link" "$ROOT/app/config.cpp" "$ROOT/server" 2>/dev/null |
        sed -e '/^-/d' -e 's/^/   /'
}

install_missing_packages
build_fuzzers
make_seeds
mkdir -p "$OUT/logs"
failed=0
for target in "${TARGETS[@]}"; do
    replay_regressions "$target" || failed=1
done
for target in "${TARGETS[@]}"; do
    fuzz_target "$target" || failed=1
done
if [[ ${FUZZ_COVERAGE:-1} == 1 ]]; then
    report_coverage || echo "!! no coverage report"
fi
exit "$failed"
