#!/usr/bin/env python3
"""End-to-end figures: the real viewer against the companion server on an X
display (run it under xvfb-run), beside a GStreamer pipeline on the same
multipart JPEG stream.

Per case it prints frames shown per second and CPU time (user + system) per
frame. Both come from two runs that differ only in the number of frames, so
start-up costs (the toolkit, the window, the connection) cancel out:
per-frame figure = (run of N2 frames - run of N1 frames) / (N2 - N1), the
median of three such pairs (--runs).
Frames shown = frames the server sent: the server ends after --frames N and
the viewer has shown every frame it read by then. The server frames its
first pictures once and sends them round and round (--repeat), so that its
own drawing and encoding do not hold the viewer back.

Beside the viewer, in the same run:
- HighGUI alone (bench/highgui_baseline): a picture shown and the key wait,
  nothing else. Its CPU per frame is HighGUI's share of ours; its wall time
  less its CPU is how long waitKey(1) really leaves the viewer idle (more
  than 1 ms with the Qt back end). "floor" is the frames-per-second floor
  1000 / (captureperiod + CPU ms); "floor*" counts the key wait as
  HighGUI takes it: 1000 / (idle in the key wait + CPU ms).
- The peer: GStreamer on the multipart JPEG stream, with its JPEG decoder's
  default (fast, less accurate) inverse DCT and with the accurate one that
  the viewer's decoding matches.

Also: the viewer's peak memory on a 4096 x 4096 raw stream against an idle
viewer, and its CPU use while the server sends one frame a second, with
timeout 0 and 100 (--slow-stream-only runs just that).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import end_startup_pause, free_port, wait_child, wait_listening  # noqa: E402  (next to this file)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUILLVANE_BUILD", os.path.join(ROOT, "build"))
VIEWER = os.path.join(BUILD, "QuillvaneCli")
SERVER = os.path.join(BUILD, "QuillvaneSrv")
BASELINE = os.path.join(BUILD, "highgui_baseline")
CAPTURE_PERIOD = 1
# The server frames this many pictures once and sends them round and round,
# so that its own drawing and encoding do not hold the viewer back.
REPEAT = 25


def write_config(folder, port, width, height, timeout=1000):
    with open(os.path.join(folder, "QuillvaneCli.txt"), "w") as f:
        f.write(f"127.0.0.1\n{port}\n{width}\n{height}\n{CAPTURE_PERIOD}\n{timeout}\n0\n0\n")


def start_server(port, framing, width, height, frames, codec="jpeg", repeat=REPEAT):
    command = [SERVER, "--port", str(port), "--fps", "0", "--size", f"{width}x{height}",
               "--framing", framing, "--codec", codec, "--frames", str(frames), "--repeat", str(repeat), "--quiet"]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    return server


def viewer_run(framing, codec, width, height, frames, folder, repeat=REPEAT):
    """One run of the viewer over frames frames: (wall seconds after the
    start-up pause, CPU seconds, peak kB)."""
    port = free_port()
    server = start_server(port, framing, width, height, frames, codec, repeat)
    write_config(folder, port, width, height)
    viewer = subprocess.Popen([VIEWER], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = end_startup_pause()
    _, cpu, peak = wait_child(viewer, 300)
    wall = time.monotonic() - start
    server.wait(timeout=30)
    return wall, cpu, peak


def peer_run(width, height, frames, idct="ifast"):
    """One run of the GStreamer pipeline on the multipart JPEG stream. Its
    JPEG decoder's default inverse DCT is the fast, less accurate one;
    idct="islow" makes it decode as the viewer must (exactly as OpenCV)."""
    port = free_port()
    server = start_server(port, "multipart", width, height, frames)
    start = time.monotonic()
    peer = subprocess.Popen(["gst-launch-1.0", "-q", "tcpclientsrc", "host=127.0.0.1", f"port={port}", "!",
                             "multipartdemux", "boundary=boundary", "!", "jpegdec", f"idct-method={idct}", "!",
                             "videoconvert", "!", "ximagesink", "sync=false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, cpu, peak = wait_child(peer, 300)
    wall = time.monotonic() - start
    server.wait(timeout=30)
    return wall, cpu, peak


def baseline_run(width, height, frames):
    """One run of highgui_baseline: the window and the key wait alone."""
    start = time.monotonic()
    baseline = subprocess.Popen([BASELINE, str(width), str(height), str(frames), str(CAPTURE_PERIOD)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, cpu, peak = wait_child(baseline, 300)
    return time.monotonic() - start, cpu, peak


RUNS = 3


def per_frame(run, short, long):
    """Per-frame wall and CPU milliseconds from pairs of runs: the medians
    of RUNS pairs."""
    walls, cpus = [], []
    for _ in range(RUNS):
        wall1, cpu1, _ = run(short)
        wall2, cpu2, _ = run(long)
        frames = long - short
        walls.append(1000 * (wall2 - wall1) / frames)
        cpus.append(1000 * (cpu2 - cpu1) / frames)
    return statistics.median(walls), statistics.median(cpus)


def slow_stream_cpu(timeout, folder, seconds=10.0):
    """CPU share of the viewer (the README's settings but for timeout)
    while the server sends one 640x480 raw frame a second."""
    port = free_port()
    server = subprocess.Popen([SERVER, "--port", str(port), "--fps", "1", "--quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    with open(os.path.join(folder, "QuillvaneCli.txt"), "w") as f:
        f.write(f"127.0.0.1\n{port}\n640\n480\n5\n{timeout}\n0\n0\n")
    viewer = subprocess.Popen([VIEWER], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end_startup_pause()
    time.sleep(2.0)

    def ticks():
        with open(f"/proc/{viewer.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    before = ticks()
    time.sleep(seconds)
    used = (ticks() - before) / os.sysconf("SC_CLK_TCK")
    server.terminate()
    server.wait(timeout=30)
    wait_child(viewer, 30)
    return 100 * used / seconds


def slow_stream_figures(folder, figures):
    for timeout in (0, 100):
        share = slow_stream_cpu(timeout, folder)
        print(f"CPU while the server sends 1 frame/s, timeout {timeout}: {share:.1f} % of a core", flush=True)
        figures[f"slow_stream_cpu_timeout_{timeout}"] = share


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer frames, one pair of runs (a smoke run)")
    parser.add_argument("--runs", type=int, default=3, help="pairs of runs per figure, of which the median counts")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--slow-stream-only", action="store_true",
                        help="only the CPU use at one frame a second, with timeout 0 and 100")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run under xvfb-run")
    for tool in ("xdotool", "gst-launch-1.0"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    for program in (VIEWER, SERVER, BASELINE):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build first (cmake --build build)")

    global RUNS
    RUNS = 1 if args.quick else max(args.runs, 1)
    scale = 0.25 if args.quick else 1.0
    counts = {640: (20, 20 + int(400 * scale)), 1920: (10, 10 + int(150 * scale))}
    cases = [("raw", "jpeg"), ("diff", "jpeg"), ("compressed", "jpeg"), ("multipart", "jpeg"),
             ("compressed", "png")]
    figures = {"cases": [], "peer": [], "baseline": []}
    folder = tempfile.mkdtemp(prefix="quillvane-e2e-")
    if args.slow_stream_only:
        try:
            slow_stream_figures(folder, figures)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return
    try:
        for width, height in ((640, 480), (1920, 1080)):
            short, long = counts[width]
            size = f"{width}x{height}"
            # HighGUI alone: what showing a picture and the key wait cost.
            base_wall, base_cpu = per_frame(lambda n: baseline_run(width, height, n), short, long)
            base_idle = max(base_wall - base_cpu, 0)
            print(f"\n{size}: HighGUI alone (imshow + waitKey({CAPTURE_PERIOD})): {1000 / base_wall:.1f} fps, "
                  f"CPU {base_cpu:.2f} ms/frame, idle in the key wait {base_idle:.2f} ms/frame")
            figures["baseline"].append({"size": size, "fps": 1000 / base_wall, "cpu_ms": base_cpu,
                                        "idle_ms": base_idle})
            print(f"{'case':<28}{'fps':>7}{'CPU ms':>8}{'floor':>7}{'fps/floor':>10}"
                  f"{'floor*':>8}{'fps/floor*':>11}")
            for framing, codec in cases:
                wall_ms, cpu_ms = per_frame(lambda n: viewer_run(framing, codec, width, height, n, folder), short, long)
                fps = 1000 / wall_ms
                floor = 1000 / (CAPTURE_PERIOD + cpu_ms)
                real_floor = 1000 / (base_idle + cpu_ms)
                name = f"{framing}{'/' + codec if framing in ('compressed', 'multipart') else ''} {size}"
                print(f"{name:<28}{fps:>7.1f}{cpu_ms:>8.2f}{floor:>7.1f}{fps / floor:>10.2f}"
                      f"{real_floor:>8.1f}{fps / real_floor:>11.2f}", flush=True)
                figures["cases"].append({"case": name, "fps": fps, "cpu_ms": cpu_ms, "fps_floor": floor,
                                         "fps_floor_real_wait": real_floor})
            ours = next(c for c in figures["cases"] if c["case"] == f"multipart/jpeg {size}")
            for idct in ("ifast", "islow"):
                peer_wall, peer_cpu = per_frame(lambda n: peer_run(width, height, n, idct), short, long)
                print(f"{'peer multipart/jpeg ' + idct:<28}{1000 / peer_wall:>7.1f}{peer_cpu:>8.2f}"
                      f"   ours/peer CPU per frame {ours['cpu_ms'] / peer_cpu:.2f};"
                      f" without HighGUI's share {(ours['cpu_ms'] - base_cpu) / peer_cpu:.2f}", flush=True)
                figures["peer"].append({"size": size, "idct": idct, "fps": 1000 / peer_wall, "cpu_ms": peer_cpu,
                                        "ratio": ours["cpu_ms"] / peer_cpu,
                                        "ratio_without_highgui": (ours["cpu_ms"] - base_cpu) / peer_cpu})
        print()

        _, _, idle_kb = viewer_run("raw", "jpeg", 16, 16, 1, folder, repeat=0)
        big = 4 if args.quick else 10
        _, _, peak_kb = viewer_run("raw", "jpeg", 4096, 4096, big, folder, repeat=0)
        image_kb = 4096 * 4096 * 3 / 1024
        print(f"peak memory: idle {idle_kb / 1024:.1f} MiB, 4096x4096 raw {peak_kb / 1024:.1f} MiB "
              f"= idle + {(peak_kb - idle_kb) / image_kb:.2f} x the image (target 3.5)")
        figures["memory"] = {"idle_kb": idle_kb, "raw4096_kb": peak_kb}

        slow_stream_figures(folder, figures)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
