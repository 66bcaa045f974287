#!/usr/bin/env python3
"""Draws the latency distributions (PNG) from bench/latency.py --json, with
gnuplot: one panel per picture size and frame rate, one curve per viewer,
the share of frames (y) shown within a given time of their send (x, log
scale). GStreamer gets a second curve counted from the moment it had the
whole part.

Usage: bench/latency_chart.py LATENCY.json -o CHART.png

Needs gnuplot (Debian's gnuplot-nox); installs nothing itself.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

# The curves, in drawing order: (label in the key, case, which latencies).
CURVES = [
    ("ours, timeout 100", "ours multipart cp1 t100", "latencies"),
    ("ours, timeout 0", "ours multipart cp1 t0", "latencies"),
    ("GStreamer", "gstreamer", "latencies"),
    ("GStreamer from the whole part", "gstreamer", "whole_part_latencies"),
    ("ffplay", "ffplay", "latencies"),
]


def cdf_rows(values):
    ordered = sorted(values)
    return [(v, (i + 1) / len(ordered)) for i, v in enumerate(ordered)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("figures", help="the JSON file bench/latency.py --json wrote")
    parser.add_argument("-o", "--output", required=True, help="the PNG to write")
    args = parser.parse_args()
    if not shutil.which("gnuplot"):
        sys.exit("gnuplot is missing (Debian: gnuplot-nox)")
    with open(args.figures) as f:
        results = json.load(f)["results"]

    panels = []
    for size in dict.fromkeys(r["size"] for r in results):
        for fps in dict.fromkeys(r["fps"] for r in results if r["size"] == size):
            panels.append((size, fps))

    with tempfile.TemporaryDirectory(prefix="quillvane_chart_") as folder:
        script = [
            f"set terminal pngcairo size 1400,{520 * ((len(panels) + 1) // 2)} font ',10'",
            f"set output '{args.output}'",
            f"set multiplot layout {(len(panels) + 1) // 2},2",
            "set logscale x 10",
            "set xlabel 'ms from the send of the last byte to the screen'",
            "set ylabel 'share of frames'",
            "set yrange [0:1]",
            "set grid",
            "set key bottom right",
        ]
        for size, fps in panels:
            by_case = {r["case"]: r for r in results if r["size"] == size and r["fps"] == fps}
            plots = []
            for number, (label, case, key) in enumerate(CURVES):
                values = by_case.get(case, {}).get(key)
                if not values:
                    continue
                path = os.path.join(folder, f"{size}_{fps}_{number}.dat")
                with open(path, "w") as out:
                    out.writelines(f"{v:.4f} {share:.5f}\n" for v, share in cdf_rows(values))
                plots.append(f"'{path}' using 1:2 with lines linewidth 2 title '{label}'")
            rate = f"{fps} fps" if fps else "as fast as the viewer takes frames"
            script.append(f"set title 'multipart JPEG {size}, {rate}'")
            script.append("plot " + ", ".join(plots) if plots else "clear")
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
