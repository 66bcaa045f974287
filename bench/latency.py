#!/usr/bin/env python3
"""Send-to-screen latency: for every frame, the time from the moment the
server's send of its last byte returned (QuillvaneSrv --stamp-log) to the
moment its pixels were on the X screen (build/observer, which reads the
frame number the server drew into the picture). Both are CLOCK_MONOTONIC.

Default run: the viewer against 640x480 multipart JPEG at 30 fps; prints
frames sent, frames seen and the latency's median, p95, p99 and max.

--check-late: proves the measurement can fail. The same stream goes to the
real viewer and to bench/late_viewer, which shows each frame 50 ms after it
is ready (and, as a control, 0 ms after); the late viewer must come out
50 +- 3 ms later than the real one. Prints the offsets; exit status 1 when
they are out of bounds.

Needs an X display with DAMAGE; without DISPLAY it starts its own Xvfb.
Not part of the test suite: its figures depend on the machine.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUILLVANE_BUILD", os.path.join(ROOT, "build"))
VIEWER = os.path.join(BUILD, "QuillvaneCli")
SERVER = os.path.join(BUILD, "QuillvaneSrv")
OBSERVER = os.path.join(BUILD, "observer")
LATE_VIEWER = os.path.join(BUILD, "late_viewer")
# Frames left out of the figures at the start: the window's first paints
# and the connection's start-up are not what is measured.
WARM_UP = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, udp, timeout=20):
    """Waits until a socket listens on (or, UDP, is bound to) port without
    connecting to it (a probe would be served as a viewer)."""
    end = time.monotonic() + timeout
    wanted = f":{port:04X}"
    table, state = ("/proc/net/udp", "07") if udp else ("/proc/net/tcp", "0A")
    while time.monotonic() < end:
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(wanted) and fields[3] == state:
                    return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def read_pairs(path):
    """{number: time_ns} from a file of "number time_ns" lines."""
    pairs = {}
    with open(path) as f:
        for line in f:
            number, at = line.split()
            pairs.setdefault(int(number), int(at))
    return pairs


def start_real_viewer(folder, port, width, height, udp):
    with open(os.path.join(folder, "QuillvaneCli.txt"), "w") as f:
        f.write(f"127.0.0.1\n{port}\n{width}\n{height}\n1\n100\n{int(udp)}\n0\n")
    viewer = subprocess.Popen([VIEWER], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The start-up pause ends at a key typed into the window.
    subprocess.run(["xdotool", "search", "--sync", "--name", "^Client$", "windowfocus", "--sync", "key", "space"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    return viewer


def run(viewer, frames, fps, framing, width, height, delay_ms=0, udp=False):
    """One run: the server sends frames stamped frames to the viewer ("real"
    or "late", the latter over TCP only) while the observer watches its
    window. Returns (sent, seen, latencies in ms of the frames both saw,
    after the warm-up)."""
    folder = tempfile.mkdtemp(prefix="quillvane_latency_")
    try:
        port = free_port()
        log = os.path.join(folder, "sent.log")
        seen = os.path.join(folder, "seen.log")
        server = subprocess.Popen([SERVER, "--port", str(port), "--stamp-log", log, "--frames", str(frames),
                                   "--fps", str(fps), "--framing", framing, "--size", f"{width}x{height}", "--quiet"]
                                  + (["--udp"] if udp else []), stdout=subprocess.DEVNULL)
        wait_listening(port, udp)
        name = {"real": "Client", "late": "Late", "ffplay": "Peer"}.get(viewer, "")
        # GStreamer's window has no title of its own: the observer takes the
        # new window of the frame's size.
        window = ["--size", f"{width}x{height}"] if viewer == "gstreamer" else ["--name", name]
        observer = subprocess.Popen([OBSERVER] + window + ["--count", str(frames),
                                     "--seconds", str(30 + 2 * frames / max(fps, 1)), "--out", seen],
                                    stderr=subprocess.DEVNULL)
        if viewer == "real":
            shown = start_real_viewer(folder, port, width, height, udp)
        elif viewer == "ffplay":
            shown = subprocess.Popen(["ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "mpjpeg", "-fflags",
                                      "nobuffer", "-flags", "low_delay", "-framedrop", "-window_title", name,
                                      "-i", f"tcp://127.0.0.1:{port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif viewer == "gstreamer":
            shown = subprocess.Popen(["gst-launch-1.0", "-q", "tcpclientsrc", "host=127.0.0.1", f"port={port}", "!",
                                      "multipartdemux", "!", "jpegdec", "!", "videoconvert", "!",
                                      "ximagesink", "sync=false"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            shown = subprocess.Popen([LATE_VIEWER, str(port), str(delay_ms), name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            server.wait(timeout=60 + 2 * frames / max(fps, 1))
            # The observer ends once it has seen every frame or the window
            # goes; a frame lost on the way (UDP) leaves it waiting.
            observer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        finally:
            # A UDP viewer is not told that the stream has ended; none may
            # outlive its run, or the next run's observer would find it.
            for process in (server, observer, shown):
                if process.poll() is None:
                    process.terminate()
                    process.wait(timeout=10)
        sent, shown_at = read_pairs(log), read_pairs(seen)
        latencies = [(shown_at[n] - sent[n]) / 1e6 for n in sorted(sent) if n >= WARM_UP and n in shown_at]
        return len(sent), len(shown_at), latencies
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def report(label, sent, seen, latencies):
    if not latencies:
        print(f"{label}: {sent} frames sent, {seen} seen, no latency to report", flush=True)
        return
    print(f"{label}: {sent} frames sent, {seen} seen; latency ms (after the first {WARM_UP} frames): "
          f"median {statistics.median(latencies):.2f}  p95 {percentile(latencies, 0.95):.2f}  "
          f"p99 {percentile(latencies, 0.99):.2f}  max {max(latencies):.2f}", flush=True)


def check_late(args):
    medians = {}
    for label, viewer, delay in (("real viewer", "real", 0), ("late viewer, 0 ms", "late", 0),
                                 ("late viewer, 50 ms", "late", 50)):
        sent, seen, latencies = run(viewer, args.frames, args.fps, args.framing, args.width, args.height, delay)
        report(label, sent, seen, latencies)
        if not latencies:
            print("FAIL: nothing measured", flush=True)
            return 1
        medians[label] = statistics.median(latencies)
    offset = medians["late viewer, 50 ms"] - medians["real viewer"]
    control = medians["late viewer, 0 ms"] - medians["real viewer"]
    print(f"late viewer (50 ms) against the real viewer: {offset:+.2f} ms (expected 50 +- 3)")
    print(f"late viewer (0 ms) against the real viewer: {control:+.2f} ms (expected 0 +- 3)")
    ok = abs(offset - 50) <= 3 and abs(control) <= 3
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def own_display():
    """Starts an Xvfb of our own on a free display; returns the process."""
    for number in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1200x24", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    os.environ["DISPLAY"] = f":{number}"
                    return xvfb
                time.sleep(0.05)
            xvfb.kill()
    raise RuntimeError("no free display for Xvfb")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check-late", action="store_true", help="measure the late viewer against the real one")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--framing", default="multipart")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--udp", action="store_true", help="the viewer over UDP (not with --check-late)")
    parser.add_argument("--gstreamer", action="store_true",
                        help="also a GStreamer viewer (multipartdemux, jpegdec, ximagesink) on the same "
                             "multipart JPEG stream, run after ours")
    parser.add_argument("--ffplay", action="store_true",
                        help="also ffplay (-f mpjpeg, nobuffer, low_delay, framedrop) on the same stream")
    args = parser.parse_args()
    args.width, args.height = (int(side) for side in args.size.split("x"))
    for program in (VIEWER, SERVER, OBSERVER, LATE_VIEWER):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the project (with the benchmarks) first")
    xvfb = own_display() if not os.environ.get("DISPLAY") else None
    try:
        if args.check_late:
            return check_late(args)
        sent, seen, latencies = run("real", args.frames, args.fps, args.framing, args.width, args.height,
                                    udp=args.udp)
        report(f"viewer, {args.size} {args.framing} JPEG over {'UDP' if args.udp else 'TCP'} at {args.fps} fps",
               sent, seen, latencies)
        if args.gstreamer:
            if not shutil.which("gst-launch-1.0"):
                sys.exit("gst-launch-1.0 is missing (Debian: gstreamer1.0-tools, gstreamer1.0-plugins-good, "
                         "gstreamer1.0-x)")
            sent, seen, latencies = run("gstreamer", args.frames, args.fps, "multipart", args.width, args.height)
            report(f"GStreamer, {args.size} multipart JPEG over TCP at {args.fps} fps", sent, seen, latencies)
        if args.ffplay:
            if not shutil.which("ffplay"):
                sys.exit("ffplay is missing (Debian: ffmpeg)")
            sent, seen, latencies = run("ffplay", args.frames, args.fps, "multipart", args.width, args.height)
            report(f"ffplay, {args.size} multipart JPEG over TCP at {args.fps} fps", sent, seen, latencies)
        return 0
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
