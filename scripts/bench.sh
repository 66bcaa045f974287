#!/usr/bin/env bash
# Builds the frame-stream benchmarks and prints every case beside its floors.
#
# Usage: scripts/bench.sh [REPETITIONS [FILTER]]
#   REPETITIONS  runs of each benchmark, of at least 0.2 s each; the table
#                shows their medians (default 20: about 13 minutes on two
#                cores)
#   FILTER       regular expression over the benchmark names, as in
#                --benchmark_filter (default: all); keep "/ours" and its
#                floors together, e.g. 'raw/1920' or 'jpeg'
#
# Installs the packages the build needs when missing (as scripts/test.sh
# does), configures build-bench/ (Release, without the tests), builds
# quillvane_bench and runs it with the repetitions of every benchmark
# randomly interleaved: many short runs in random order, so that a change
# in the machine's load touches "ours" and its floors alike. The full
# results stay in build-bench/bench.json; bench/report.py turns them into
# the table. Exits 1 when a case misses its target against the plain floor.
#
# The figures are only comparable within one run: run it on a quiet machine
# (other builds and tests make every wall-clock figure slower).

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

REPETITIONS="${1:-20}"
FILTER="${2:-}"
BENCH_BUILD="$ROOT/build-bench"
RESULTS="$BENCH_BUILD/bench.json"

PACKAGES=(
    build-essential cmake pkg-config
    libopencv-dev libopencv-videoio-dev libturbojpeg0-dev libbenchmark-dev
    python3
)

install_missing_packages
cmake -S "$ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLVANE_TESTS=OFF -DQUILLVANE_BENCH=ON >/dev/null
cmake --build "$BENCH_BUILD" --target quillvane_bench -j "$JOBS"

args=(
    --benchmark_repetitions="$REPETITIONS"
    --benchmark_min_time=0.2
    --benchmark_enable_random_interleaving=true
    --benchmark_display_aggregates_only=true
    --benchmark_out="$RESULTS"
    --benchmark_out_format=json
)
if [[ -n $FILTER ]]; then
    args+=(--benchmark_filter="$FILTER")
fi
# The benchmark library's own report on standard error; the table alone on
# standard output.
"$BENCH_BUILD/quillvane_bench" "${args[@]}" >&2
python3 "$ROOT/bench/report.py" "$RESULTS"
