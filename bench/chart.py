#!/usr/bin/env python3
"""Draws the performance chart (PNG) from the benchmarks' output, with gnuplot.

Usage: bench/chart.py BENCH.json [E2E.json] -o CHART.png

Left: quillvane_bench (scripts/bench.sh keeps its results in
build-bench/bench.json), every case's median time per frame as a share of
its plain floor, with the targets drawn across. Right, when the end-to-end
figures are given (bench/e2e_viewer.py --json E2E.json): CPU time per
multipart JPEG frame of the viewer, of HighGUI alone, and of the GStreamer
peer with each of its DCTs, at both sizes.

Needs gnuplot (Debian's gnuplot-nox); installs nothing itself.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (next to this file)


def frame_reader_rows(bench_path):
    """[(case, ours / plain floor, target)] in the order the cases were registered."""
    with open(bench_path) as f:
        runs = report.medians(json.load(f).get("benchmarks", []))
    cases = sorted((n.rpartition("/")[0] for n in runs if n.endswith("/ours")),
                   key=lambda case: runs[case + "/ours"]["family_index"])
    rows = []
    for case in cases:
        floor = runs.get(case + "/floor")
        if floor is None:
            continue
        ratio = report.seconds(runs[case + "/ours"], "real_time") / report.seconds(floor, "real_time")
        rows.append((case, ratio, report.TARGETS.get(case.split("/")[0], 0)))
    return rows


def end_to_end_rows(e2e_path):
    """[(size, ours, HighGUI alone, peer ifast, peer islow)] CPU ms per frame."""
    with open(e2e_path) as f:
        figures = json.load(f)
    rows = []
    for base in figures.get("baseline", []):
        size = base["size"]
        ours = next((c["cpu_ms"] for c in figures["cases"] if c["case"] == f"multipart/jpeg {size}"), None)
        peer = {p["idct"]: p["cpu_ms"] for p in figures.get("peer", []) if p["size"] == size}
        if ours is not None:
            rows.append((size, ours, base["cpu_ms"], peer.get("ifast", 0), peer.get("islow", 0)))
    return rows


def write_data(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(" ".join(f'"{v}"' if isinstance(v, str) else f"{v:.4f}" for v in row) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("e2e", nargs="?")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    if not shutil.which("gnuplot"):
        sys.exit("gnuplot is missing (apt-get install gnuplot-nox)")

    reader = frame_reader_rows(args.bench)
    if not reader:
        sys.exit(f"{args.bench}: no case has both ours and its plain floor")
    e2e = end_to_end_rows(args.e2e) if args.e2e else []

    with tempfile.TemporaryDirectory() as folder:
        reader_data = os.path.join(folder, "reader.dat")
        e2e_data = os.path.join(folder, "e2e.dat")
        write_data(reader_data, reader)
        write_data(e2e_data, e2e)
        width = 1500 if e2e else 900
        script = f"""
set terminal pngcairo size {width},660 font ",10"
set output "{os.path.abspath(args.output)}"
set multiplot layout 1,{2 if e2e else 1}
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set key top left
set bmargin 13
set rmargin 6
set title "Frame reader over loopback TCP: time per frame / plain floor (medians)"
set ylabel "ours / floor (lower is better)"
set yrange [0:1.6]
set xtics rotate by -40 scale 0 font ",9"
set xrange [-0.6:{len(reader) - 0.4}]
set boxwidth 0.6
plot "{reader_data}" using 0:2:xtic(1) with boxes title "ours / floor" lc rgb "#3a75b0", \\
     "" using 0:($3 > 0 ? $3 : 1/0):(0.45) with xerrorbars pt 0 lw 3 lc rgb "#c03030" title "target", \\
     1.0 with lines dt 2 lc rgb "#444444" title "floor"
"""
        if e2e:
            script += f"""
set title "End to end under Xvfb, multipart JPEG: CPU per frame"
set ylabel "ms of CPU per frame (user + system)"
set autoscale y
set yrange [0:*]
set xtics norotate
set autoscale x
set boxwidth 0.8
plot "{e2e_data}" using 2:xtic(1) title "viewer" lc rgb "#3a75b0", \\
     "" using 3 title "HighGUI alone (imshow + waitKey)" lc rgb "#9ab8d8", \\
     "" using 4 title "GStreamer, fast DCT" lc rgb "#e0a030", \\
     "" using 5 title "GStreamer, accurate DCT" lc rgb "#b07010"
"""
        script += "unset multiplot\n"
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
