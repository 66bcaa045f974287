#!/usr/bin/env python3
"""Prints quillvane_bench's JSON output as a table: every case beside its floors.

Usage: bench/report.py BENCH.json

Reads the median of each benchmark's repetitions (or its single run when
there were none) and pairs "<case>/ours" with every "<case>/<floor>" of the
same run. The ratio is ours / floor on the time per frame inside the
reading (the frames lie whole in the socket beforehand, so it is the
client's work alone). Beside it: the spread of the repetitions, the ratio
of the two fastest repetitions (the ones that other load on the machine
disturbed least) and the ratio on the client thread's CPU time per frame
(user and system: the copies out of the socket included). The targets
apply to the plain floor ("floor"); the other floors are tighter
references, shown for information. A second table gives the rates and the
per-frame counters.

Exits 0 when every case is within its target, 1 when one is not, 2 when the
file holds no usable results.
"""

import json
import sys

# Target ratio against the plain floor, by the first part of the case name.
TARGETS = {
    "raw": 1.10,
    "diff": 1.10,
    "jpeg": 1.05,
    "multipart-jpeg": 1.05,
    "png": 1.05,
}


def base_name(run):
    """The benchmark's name without the timing suffix: "raw/640x480/ours"."""
    name = run["run_name"]
    for suffix in ("/manual_time", "/real_time"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def cpu(run):
    """The client thread's CPU time per frame, in seconds."""
    return run["cpu_us/frame"] * 1e-6


def medians(benchmarks):
    """{name: run record} of the medians, or of the single runs when the file
    has no aggregates."""
    chosen = {}
    have_aggregates = any(b.get("run_type") == "aggregate" for b in benchmarks)
    for b in benchmarks:
        if b.get("error_occurred"):
            continue
        if have_aggregates and b.get("aggregate_name") != "median":
            continue
        if not have_aggregates and b.get("run_type") != "iteration":
            continue
        chosen[base_name(b)] = b
    return chosen


def minimums(benchmarks):
    """{name: the fastest repetition}: the run that other load on the
    machine disturbed least."""
    out = {}
    for b in benchmarks:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = base_name(b)
        if name not in out or b["real_time"] < out[name]["real_time"]:
            out[name] = b
    return out


def spreads(benchmarks):
    """{name: coefficient of variation of the time per frame, in %}."""
    out = {}
    for b in benchmarks:
        if b.get("aggregate_name") == "cv":
            out[base_name(b)] = 100.0 * b["real_time"]
    return out


def seconds(run, key):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run[key] * scale


def show_time(s):
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    benchmarks = data.get("benchmarks", [])
    runs = medians(benchmarks)
    cv = spreads(benchmarks)
    best = minimums(benchmarks)
    # In the order the benchmarks were registered, whatever order they ran in.
    cases = sorted((name.rpartition("/")[0] for name in runs if name.endswith("/ours")),
                   key=lambda case: runs[case + "/ours"]["family_index"])
    if not cases:
        print("no results", file=sys.stderr)
        return 2

    repetitions = max((b.get("repetitions", 1) for b in benchmarks), default=1)
    context = data.get("context", {})
    print(f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}; "
          f"medians of {repetitions} repetition(s)")
    print()

    rows = []
    failed = False
    for case in cases:
        ours = runs[case + "/ours"]
        floors = [n for n in runs if n.rpartition("/")[0] == case and n.rpartition("/")[2].startswith("floor")]
        for floor_name in sorted(floors, key=lambda n: (n.rpartition("/")[2] != "floor", n)):
            floor = runs[floor_name]
            kind = floor_name.rpartition("/")[2]
            wall_ratio = seconds(ours, "real_time") / seconds(floor, "real_time")
            cpu_ratio = cpu(ours) / cpu(floor)
            target = TARGETS.get(case.split("/")[0]) if kind == "floor" else None
            verdict = ""
            if target is not None:
                verdict = "ok" if wall_ratio <= target else "OVER"
                failed = failed or wall_ratio > target
            spread = max(cv.get(case + "/ours", 0.0), cv.get(floor_name, 0.0))
            fastest_ours = best.get(case + "/ours", ours)
            fastest_floor = best.get(floor_name, floor)
            best_ratio = seconds(fastest_ours, "real_time") / seconds(fastest_floor, "real_time")
            rows.append([
                case, kind,
                show_time(seconds(ours, "real_time")), show_time(seconds(floor, "real_time")),
                f"{wall_ratio:.2f}", f"{spread:.0f}%" if cv else "-", f"{best_ratio:.2f}",
                f"{cpu_ratio:.2f}",
                f"{target:.2f}" if target is not None else "-", verdict,
            ])
    print("Time per frame inside the reading, medians; ratio = ours / floor. cv: the larger spread of")
    print("the two; best: ratio of the two fastest repetitions; cpu: ratio of the client thread's CPU")
    print("time per frame")
    print_table(["case", "floor", "ours", "floor", "ratio", "cv", "best", "cpu", "target", ""], rows)
    print()

    rows = []
    for case in cases:
        names = [case + "/ours"] + sorted(n for n in runs if n.rpartition("/")[0] == case
                                          and n.rpartition("/")[2].startswith("floor"))
        for name in names:
            r = runs[name]
            cpu_rate = r["bytes_per_second"] * seconds(r, "real_time") / cpu(r)
            ns_per_record = ""
            if "items_per_second" in r:
                records = r["items_per_second"] * seconds(r, "real_time")
                ns_per_record = f"{1e9 * cpu(r) / records:.1f}"
            rows.append([
                case, name.rpartition("/")[2],
                f"{r['frames/s']:.0f}", f"{r['bytes_per_second'] / 1e6:.0f}", f"{cpu_rate / 1e6:.0f}",
                ns_per_record,
                f"{r['allocs/frame']:.2f}", f"{r['recvs/frame']:.2f}", f"{r['streamed']:.2f}",
            ])
    print("Rates (wall clock inside the reading, and MB per CPU second of the client thread) and,")
    print("per frame, allocations, receive calls and the share of frames not whole in the socket")
    print_table(["case", "side", "frames/s", "MB/s", "MB/cpu-s", "ns/record", "allocs", "recvs", "streamed"], rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
