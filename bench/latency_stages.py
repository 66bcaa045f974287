#!/usr/bin/env python3
"""Where a frame's time goes between the server's send and the screen.

Joins three records of one run of the viewer over TCP: the server's stamp
log (the send of each frame's last byte returned), the viewer's trace (a
build with -DQUILLVANE_TRACE=ON writes, per frame, when it was ready,
received, decoded, shown and done with the key wait, and the viewer thread's
CPU time at each) and the observer's log (the frame on the screen). All
three are CLOCK_MONOTONIC. Frames are matched by order: over TCP the n-th
frame the viewer read is the server's frame n.

Usage:
  cmake -S . -B build-trace -DCMAKE_BUILD_TYPE=Release -DQUILLVANE_TRACE=ON && cmake --build build-trace
  QUILLVANE_BUILD=build-trace QUILLVANE_TRACE_FILE=/tmp/trace.txt \\
      bench/latency.py --rates 30 --sizes 640x480 --only "multipart cp1 t100" --no-peers --rounds 1 --keep /tmp/keep
  bench/latency_stages.py /tmp/keep /tmp/trace.txt

Prints the median, p90 and p99 of each stage's wall time and of the viewer
thread's CPU time in it, in ms.
"""

import argparse
import glob
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency import WARM_UP, read_pairs  # noqa: E402  (next to this file)

POINTS = ["ready", "received", "decoded", "shown", "key done"]


def spread(values):
    ordered = sorted(values)
    return (f"median {statistics.median(ordered):7.3f}  p90 {ordered[int(0.9 * len(ordered))]:7.3f}  "
            f"p99 {ordered[int(0.99 * len(ordered))]:7.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("keep", help="the --keep folder of one run (its .sent and .seen files)")
    parser.add_argument("trace", help="the viewer's trace file")
    args = parser.parse_args()
    sent_files, seen_files = glob.glob(f"{args.keep}/*.sent"), glob.glob(f"{args.keep}/*.seen")
    if len(sent_files) != 1 or len(seen_files) != 1:
        sys.exit(f"{args.keep} must hold the logs of exactly one run")
    sent, seen = read_pairs(sent_files[0]), read_pairs(seen_files[0])
    with open(args.trace) as f:
        trace = [[int(x) for x in line.split()] for line in f if line.strip()]

    rows = {}

    def add(name, value):
        rows.setdefault(name, []).append(value / 1e6)

    for n, fields in enumerate(trace):
        at, cpu = fields[:len(POINTS)], fields[len(POINTS):]
        if n < WARM_UP or n not in sent or n not in seen or 0 in at:
            continue
        add("sent -> ready (wake-up)", at[0] - sent[n])
        for a in range(len(POINTS) - 1):
            add(f"{POINTS[a]} -> {POINTS[a + 1]}", at[a + 1] - at[a])
            add(f"{POINTS[a]} -> {POINTS[a + 1]}, CPU", cpu[a + 1] - cpu[a])
        add("shown -> on the screen", seen[n] - at[3])
        add("sent -> on the screen", seen[n] - sent[n])
    if not rows:
        sys.exit("no frame is in all three records")
    print(f"{len(rows['sent -> on the screen'])} frames, ms:")
    for name, values in rows.items():
        print(f"  {name:34s} {spread(values)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
