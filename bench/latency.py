#!/usr/bin/env python3
"""Send-to-screen latency of the viewer and of two peer viewers.

For every frame: the time from the moment the server's send of its last
byte returned (QuillvaneSrv --stamp-log) to the moment its pixels were on
the X screen (build/observer, which reads the frame number the server drew
into the picture). Both are CLOCK_MONOTONIC on this machine, so the two
times need no matching up.

The default run is the whole table: at 640x480 and 1920x1080, multipart
JPEG (quality 85, the moving test pattern), at a paced 30 fps and with the
server sending as fast as the viewer takes frames (--fps 0, with every frame
made beforehand, --prepare, so that the server's drawing and encoding do not
take CPU from the viewer on a small machine):
  - this viewer with captureperiod 1 and 5, each with timeout 0 and with
    the timeout the shipped settings use (100);
  - GStreamer: tcpclientsrc ! multipartdemux ! jpegdec ! videoconvert !
    ximagesink sync=false;
  - ffplay -f mpjpeg -fflags nobuffer -flags low_delay -framedrop;
  - this viewer alone with raw, differential and compressed framings (30 fps,
    the shipped settings).
The viewers take turns (--rounds rounds of every case, each of --frames
frames) and the figures of a case gather all its rounds. Per case: frames
sent and seen, latency median, p95, p99 and maximum, CPU per shown frame of
the viewer and of the X server, frames shown per second. For GStreamer also
its latency from the moment it had the whole part: its demultiplexer hands
a part on only when the next part's boundary arrives, which the server
sends at the start of the next frame (whose send's return stands in for
it; that is a little later, so this figure flatters GStreamer slightly).
Then the ratios against the targets. --json FILE keeps every figure and
every frame's latency (bench/latency_chart.py draws the CDF from it).

--check-late proves the measurement can fail: the same stream goes to the
viewer and to bench/late_viewer, which shows each frame 50 ms after it is
ready (and, as a control, 0 ms after); the late viewer must come out
50 +- 3 ms later than the real one. Exit status 1 when it does not.

Runs on an Xvfb of its own (1920x1200, no window manager) unless
--use-display is given. Needs gst-launch-1.0 (Debian: gstreamer1.0-tools,
-plugins-good, -x) and ffplay (ffmpeg); a missing peer is left out with a
line saying so. Not part of the test suite: its figures depend on the
machine and take about 25 minutes.
"""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import end_startup_pause, free_port, wait_child, wait_listening  # noqa: E402  (next to this file)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUILLVANE_BUILD", os.path.join(ROOT, "build"))
VIEWER = os.path.join(BUILD, "QuillvaneCli")
# QUILLVANE_SERVER: another server binary, to compare one with another.
SERVER = os.environ.get("QUILLVANE_SERVER", os.path.join(BUILD, "QuillvaneSrv"))
OBSERVER = os.path.join(BUILD, "observer")
LATE_VIEWER = os.path.join(BUILD, "late_viewer")
# Frames left out of the figures at the start: the window's first paints
# and the connection's start-up are not what is measured.
WARM_UP = 10
# The timeout of the settings the project ships (README, scripts/demo.sh).
SHIPPED_TIMEOUT = 100


# The server runs on one core and the viewer on another: when the two share a
# core, the viewer woken by a frame takes the server's core at once, and the
# server's send returns (and its time is taken) only when the viewer first
# sleeps, part way through showing the frame. The X server and the observer
# go where the scheduler puts them (held on the server's core, they made
# the viewer slower still).
PINNED = (os.cpu_count() or 1) >= 2 and shutil.which("taskset") is not None


def on_core(core, command):
    return (["taskset", "-c", str(core)] + command) if PINNED else command



def read_pairs(path):
    """{number: time_ns} from a file of "number time_ns" lines."""
    pairs = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    pairs.setdefault(int(fields[0]), int(fields[1]))
    except FileNotFoundError:
        pass
    return pairs


class CpuCounter:
    """CPU time in ns of a process and all its threads, from the scheduler's
    own count (exact, where the process's user and system times go by clock
    ticks). A thread that has ended counts with its last reading."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = {}

    def read(self):
        """(CPU time, time spent ready to run but waiting for a core) so
        far, or None when the process has gone."""
        found = False
        for path in glob.glob(f"/proc/{self.pid}/task/*/schedstat"):
            try:
                with open(path) as f:
                    fields = f.read().split()
                self.threads[path] = (int(fields[0]), int(fields[1]))
                found = True
            except (OSError, ValueError, IndexError):
                pass
        if not found:
            return None
        return tuple(sum(times[i] for times in self.threads.values()) for i in range(2))


class Case:
    """One viewer set-up: who shows the stream, and how."""

    def __init__(self, viewer, framing="multipart", captureperiod=1, timeout=SHIPPED_TIMEOUT, delay_ms=0):
        self.viewer, self.framing = viewer, framing
        self.captureperiod, self.timeout, self.delay_ms = captureperiod, timeout, delay_ms

    @property
    def label(self):
        if self.viewer == "ours":
            return f"ours {self.framing} cp{self.captureperiod} t{self.timeout}"
        if self.viewer == "late":
            return f"late viewer {self.delay_ms} ms"
        return self.viewer

    @property
    def window(self):
        return {"ours": "Client", "late": "Late", "ffplay": "Peer"}.get(self.viewer)


def start_viewer(case, folder, port, width, height, udp):
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if case.viewer == "ours":
        with open(os.path.join(folder, "QuillvaneCli.txt"), "w") as f:
            f.write(f"127.0.0.1\n{port}\n{width}\n{height}\n{case.captureperiod}\n{case.timeout}\n{int(udp)}\n0\n")
        viewer = subprocess.Popen(on_core(1, [VIEWER]), cwd=folder, **quiet)
        end_startup_pause()
        return viewer
    if case.viewer == "ffplay":
        return subprocess.Popen(on_core(1, ["ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "mpjpeg", "-fflags",
                                 "nobuffer", "-flags", "low_delay", "-framedrop", "-autoexit", "-window_title", case.window,
                                 "-i", f"tcp://127.0.0.1:{port}"]), **quiet)
    if case.viewer == "gstreamer":
        return subprocess.Popen(on_core(1, ["gst-launch-1.0", "-q", "tcpclientsrc", "host=127.0.0.1", f"port={port}", "!",
                                 "multipartdemux", "!", "jpegdec", "!", "videoconvert", "!", "ximagesink",
                                 "sync=false"]), **quiet)
    return subprocess.Popen(on_core(1, [LATE_VIEWER, str(port), str(case.delay_ms), case.window]), **quiet)


def run(case, frames, fps, width, height, x_server=None, udp=False, keep=None):
    """One run: the server sends frames stamped frames to the case's viewer
    while the observer watches its window. Returns a dict of the raw
    figures: sent and seen {number: ns}, the CPU window's bounds and the
    viewer's and the X server's CPU in it."""
    folder = tempfile.mkdtemp(prefix="quillvane_latency_")
    try:
        port = free_port()
        log = os.path.join(folder, "sent.log")
        seen_log = os.path.join(folder, "seen.log")
        server = subprocess.Popen(on_core(0, [SERVER, "--port", str(port), "--stamp-log", log, "--frames", str(frames),
                                   "--fps", str(fps), "--framing", case.framing, "--size", f"{width}x{height}",
                                   "--quiet"] + (["--udp"] if udp else []) + (["--prepare"] if fps == 0 else [])),
                                  stdout=subprocess.DEVNULL)
        wait_listening(port, udp)
        # GStreamer's window has no title of its own: the observer takes the
        # new window of the frame's size.
        window = ["--size", f"{width}x{height}"] if case.window is None else ["--name", case.window]
        seconds = 30 + 3 * frames / (fps or 30)
        observer = subprocess.Popen([OBSERVER] + window + ["--count", str(frames), "--seconds", str(seconds),
                                     "--out", seen_log], stderr=subprocess.DEVNULL)
        try:
            shown = start_viewer(case, folder, port, width, height, udp)
        except subprocess.TimeoutExpired:
            # The viewer's window never came: the run counts what the server
            # sent and nothing seen.
            for process in (server, observer):
                process.kill()
                process.wait()
            return {"sent": read_pairs(log), "seen": {}}
        # CPU samples (time, viewer, X server) from the moment the warm-up
        # frames are out until shortly after the server has sent its last.
        samples, ended_at = [], None
        viewer_counter = CpuCounter(shown.pid)
        x_counter = CpuCounter(x_server.pid) if x_server else None
        deadline = time.monotonic() + 60 + seconds
        while time.monotonic() < deadline:
            now = time.monotonic_ns()
            if server.poll() is not None and ended_at is None:
                ended_at = now
            if ended_at is not None and (now - ended_at > 300e6 or observer.poll() is not None):
                break
            if samples or len(read_pairs(log)) >= WARM_UP:
                viewer_cpu = viewer_counter.read()
                x_cpu = x_counter.read() if x_counter else None
                if viewer_cpu is not None:
                    samples.append((now, viewer_cpu, x_cpu))
            time.sleep(0.05)
        try:
            # The observer ends once it has seen every frame or the window
            # goes; a frame lost on the way leaves it waiting.
            observer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        # A viewer on TCP ends by itself when the stream ends; one on UDP
        # is never told. None may outlive its run, or the next run's
        # observer would find it.
        try:
            shown.wait(timeout=0.5 if udp else 5)
        except subprocess.TimeoutExpired:
            pass
        for process in (server, observer, shown):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if keep:
            os.makedirs(keep, exist_ok=True)
            stem = f"{case.label.replace(' ', '_')}_{width}x{height}_{fps}fps_{time.time_ns()}"
            shutil.copy(log, os.path.join(keep, stem + ".sent"))
            shutil.copy(seen_log, os.path.join(keep, stem + ".seen"))
        result = {"sent": read_pairs(log), "seen": read_pairs(seen_log)}
        if len(samples) >= 2:
            first, last = samples[0], samples[-1]
            result["cpu_window"] = (first[0], last[0])
            result["viewer_cpu_ns"] = last[1][0] - first[1][0]
            result["viewer_wait_ns"] = last[1][1] - first[1][1]
            if first[2] is not None and last[2] is not None:
                result["x_cpu_ns"] = last[2][0] - first[2][0]
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def latencies_of(r):
    """A run's latencies in ms, in frame order, after the warm-up."""
    return [(r["seen"][n] - r["sent"][n]) / 1e6 for n in sorted(r["sent"]) if n >= WARM_UP and n in r["seen"]]


def summarize(case, runs):
    """The figures of a case over its runs."""
    sent = seen = 0
    latencies, whole_part = [], []
    cpu = wait = x_cpu = window_ns = shown_in_window = 0
    has_x = True
    for r in runs:
        sent += len(r["sent"])
        seen += sum(1 for n in r["seen"] if n in r["sent"])
        for n in sorted(r["sent"]):
            if n < WARM_UP or n not in r["seen"]:
                continue
            latencies.append((r["seen"][n] - r["sent"][n]) / 1e6)
            if n + 1 in r["sent"]:
                whole_part.append((r["seen"][n] - r["sent"][n + 1]) / 1e6)
        if "cpu_window" in r:
            start, end = r["cpu_window"]
            shown_in_window += sum(1 for at in r["seen"].values() if start < at <= end)
            window_ns += end - start
            cpu += r["viewer_cpu_ns"]
            wait += r["viewer_wait_ns"]
            if "x_cpu_ns" in r:
                x_cpu += r["x_cpu_ns"]
            else:
                has_x = False
    figures = {"case": case.label, "viewer": case.viewer, "framing": case.framing,
               "captureperiod": case.captureperiod, "timeout": case.timeout,
               "sent": sent, "seen": seen, "latencies": latencies}
    if latencies:
        # The latency of the last tenth of the frames: at --fps 0, once the
        # backlog in the buffers has settled.
        tail = [l for r in runs for l in latencies_of(r)[-max(1, len(r["sent"]) // 10):]]
        figures["last_tenth_median"] = statistics.median(tail) if tail else None
        figures.update(median=statistics.median(latencies), p95=percentile(latencies, 0.95),
                       p99=percentile(latencies, 0.99), max=max(latencies))
    if case.viewer == "gstreamer" and whole_part:
        figures.update(whole_part_median=statistics.median(whole_part), whole_part_p95=percentile(whole_part, 0.95),
                       whole_part_p99=percentile(whole_part, 0.99), whole_part_latencies=whole_part)
    if shown_in_window:
        figures["cpu_ms_per_frame"] = cpu / 1e6 / shown_in_window
        figures["core_wait_ms_per_frame"] = wait / 1e6 / shown_in_window
        if has_x:
            figures["x_cpu_ms_per_frame"] = x_cpu / 1e6 / shown_in_window
        figures["shown_fps"] = shown_in_window / (window_ns / 1e9)
    return figures


def cell(figures, key, digits=2):
    value = figures.get(key)
    return "–" if value is None else f"{value:.{digits}f}"


def print_table(results):
    print()
    print("| size | fps | viewer | sent | seen | median ms | p95 | p99 | max | from whole part: median | p99 "
          "| CPU ms/frame | waiting for a core | X server ms/frame | shown fps |")
    print("|---|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for (size, fps), rows in results.items():
        for f in rows:
            print(f"| {size} | {fps or 'max'} | {f['case']} | {f['sent']} | {f['seen']} | {cell(f, 'median')} "
                  f"| {cell(f, 'p95')} | {cell(f, 'p99')} | {cell(f, 'max')} | {cell(f, 'whole_part_median')} "
                  f"| {cell(f, 'whole_part_p99')} | {cell(f, 'cpu_ms_per_frame')} | {cell(f, 'core_wait_ms_per_frame')} "
                  f"| {cell(f, 'x_cpu_ms_per_frame')} | {cell(f, 'shown_fps', 1)} |")


def ratio_line(name, ours, theirs, target):
    if ours is None or theirs is None or theirs <= 0:
        return f"- {name}: –"
    value = ours / theirs
    return f"- {name}: {value:.2f} (target at most {target:.2f}: {'met' if value <= target else 'NOT met'})"


def print_ratios(results, key_wait):
    print()
    print("Ratios (ours = multipart, captureperiod 1, timeout "
          f"{SHIPPED_TIMEOUT}, unless named):")
    for (size, fps), rows in results.items():
        by = {f["case"]: f for f in rows}
        ours = by.get(f"ours multipart cp1 t{SHIPPED_TIMEOUT}")
        gst, ffplay = by.get("gstreamer"), by.get("ffplay")
        if not ours:
            continue
        print(f"{size} at {fps or 'max'} fps:")
        peers = [p for p in (gst, ffplay) if p and "median" in p]
        if fps and peers:
            best = min(peers, key=lambda p: p["median"])
            for key in ("median", "p99"):
                print(ratio_line(f"{key} against the best peer ({best['case']})", ours.get(key), best.get(key), 1.0))
        if fps and gst:
            for key in ("median", "p99"):
                print(ratio_line(f"{key} against GStreamer's pipeline from the whole part", ours.get(key),
                                 gst.get(f"whole_part_{key}"), 1.0))
            print(ratio_line("CPU per shown frame against GStreamer's", ours.get("cpu_ms_per_frame"),
                             gst.get("cpu_ms_per_frame"), 1.0))
        if fps:
            polling = by.get("ours multipart cp1 t0")
            if polling and "median" in polling and "median" in ours:
                print(f"- median with timeout {SHIPPED_TIMEOUT} against timeout 0: "
                      f"{ours['median']:.2f} against {polling['median']:.2f} ms; CPU per frame "
                      f"{cell(ours, 'cpu_ms_per_frame')} against {cell(polling, 'cpu_ms_per_frame')} ms")
        else:
            for f in rows:
                if f["viewer"] != "ours" or "cpu_ms_per_frame" not in f:
                    continue
                wait = key_wait.get((size, f["captureperiod"]))
                if wait is None:
                    continue
                allowed = 1000 / (f["cpu_ms_per_frame"] + wait)
                backlog = f.get("last_tenth_median")
                if backlog is not None:
                    print(f"- {f['case']}: backlog once settled (last tenth of the frames): {backlog:.0f} ms, "
                          f"{backlog * f['shown_fps'] / 1000:.0f} frames waiting at {f['shown_fps']:.1f} fps")
                print(f"- {f['case']}: {f['shown_fps']:.1f} fps shown, {allowed:.1f} allowed by "
                      f"{f['cpu_ms_per_frame']:.2f} ms CPU + {wait:.2f} ms idle in the key wait: "
                      f"{f['shown_fps'] / allowed:.2f} (target at least 0.95: "
                      f"{'met' if f['shown_fps'] >= 0.95 * allowed else 'NOT met'})")


def key_wait_idle(width, height, captureperiod):
    """How long HighGUI's waitKey(captureperiod) leaves a process idle after
    a picture of this size, in ms: (wall - CPU) per frame of
    bench/highgui_baseline on the viewer's core, from a long and a short run
    so that start-up cancels out."""
    baseline = os.path.join(BUILD, "highgui_baseline")

    def one(frames):
        start = time.monotonic()
        process = subprocess.Popen(on_core(1, [baseline, str(width), str(height), str(frames), str(captureperiod)]),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, cpu, _ = wait_child(process, 300)
        return time.monotonic() - start, cpu

    short_wall, short_cpu = one(20)
    long_wall, long_cpu = one(220)
    return ((long_wall - short_wall) - (long_cpu - short_cpu)) / 200 * 1000


def table_cases(peers):
    """The cases of the table at one frame rate, in the order they take turns."""
    cases = [Case("ours", captureperiod=cp, timeout=t) for cp in (1, 5) for t in (0, SHIPPED_TIMEOUT)]
    return cases + [Case(p) for p in peers]


def benchmark(args, peers):
    results = {}
    key_wait = {}
    for size in args.sizes:
        width, height = (int(side) for side in size.split("x"))
        for cp in (1, 5):
            key_wait[(size, cp)] = key_wait_idle(width, height, cp)
            print(f"HighGUI's key wait at {size}, waitKey({cp}): {key_wait[(size, cp)]:.2f} ms idle a frame",
                  flush=True)
        for fps in args.rates:
            cases = table_cases(peers)
            if fps:
                cases += [Case("ours", framing) for framing in ("raw", "diff", "compressed")]
            cases = [c for c in cases if not args.only or any(word in c.label for word in args.only)]
            runs = {c.label: [] for c in cases}
            for round_number in range(args.rounds):
                for case in cases:
                    r = run(case, args.frames if fps else args.frames_max, fps, width, height, args.x_server,
                            udp=args.udp, keep=args.keep)
                    runs[case.label].append(r)
                    f = summarize(case, [r])
                    print(f"  {size} {fps or 'max'} fps, round {round_number + 1}, {case.label}: {f['sent']} sent, "
                          f"{f['seen']} seen, median {cell(f, 'median')} ms, p99 {cell(f, 'p99')} ms, "
                          f"CPU {cell(f, 'cpu_ms_per_frame')} ms/frame, {cell(f, 'shown_fps', 1)} fps", flush=True)
            results[(size, fps)] = [summarize(c, runs[c.label]) for c in cases]
    print_table(results)
    print_ratios(results, key_wait)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"frames_per_run": args.frames, "rounds": args.rounds, "warm_up": WARM_UP,
                       "key_wait_ms": {f"{s} cp{cp}": v for (s, cp), v in key_wait.items()},
                       "results": [{"size": s, "fps": fps, **figures}
                                   for (s, fps), rows in results.items() for figures in rows]}, f)
        print(f"\nall figures and every frame's latency: {args.json}")
    return 0


def check_late(args):
    width, height = (int(side) for side in args.sizes[0].split("x"))
    medians = {}
    for case in (Case("ours"), Case("late", delay_ms=0), Case("late", delay_ms=50)):
        f = summarize(case, [run(case, args.frames, 30, width, height, args.x_server)])
        print(f"{case.label}: {f['sent']} sent, {f['seen']} seen, median {cell(f, 'median')} ms, "
              f"p99 {cell(f, 'p99')} ms", flush=True)
        if "median" not in f:
            print("FAIL: nothing measured")
            return 1
        medians[case.label] = f["median"]
    ours = medians[Case("ours").label]
    offset = medians["late viewer 50 ms"] - ours
    control = medians["late viewer 0 ms"] - ours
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
    parser.add_argument("--frames", type=int, default=300, help="frames per run (default 300)")
    parser.add_argument("--frames-max", type=int, default=2000,
                        help="frames per run at --fps 0 (default 2000: enough for the backlog to settle)")
    parser.add_argument("--rounds", type=int, default=2, help="rounds of every case, taking turns (default 2)")
    parser.add_argument("--sizes", default="640x480,1920x1080", help="comma-separated WxH")
    parser.add_argument("--rates", default="30,0", help="comma-separated frames per second, 0: as fast as taken")
    parser.add_argument("--only", default="", help="comma-separated words: run only the cases whose label has one")
    parser.add_argument("--no-peers", action="store_true", help="leave GStreamer and ffplay out")
    parser.add_argument("--udp", action="store_true", help="the viewer over UDP (the peers, TCP only, are left out)")
    parser.add_argument("--json", help="write every figure and every frame's latency to this file")
    parser.add_argument("--keep", help="keep each run's stamp log and observer log in this folder")
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY instead of an Xvfb of its own "
                        "(the X server's CPU is then not measured)")
    args = parser.parse_args()
    args.sizes = args.sizes.split(",")
    args.rates = [int(r) for r in args.rates.split(",")]
    args.only = [w for w in args.only.split(",") if w]
    for program in (VIEWER, SERVER, OBSERVER, LATE_VIEWER, os.path.join(BUILD, "highgui_baseline")):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the project (with the benchmarks) first")
    peers = []
    if not args.no_peers and not args.check_late and not args.udp:
        for peer, program, packages in (("gstreamer", "gst-launch-1.0",
                                         "gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-x"),
                                        ("ffplay", "ffplay", "ffmpeg")):
            if shutil.which(program):
                peers.append(peer)
            else:
                print(f"{program} is missing (Debian: {packages}): {peer} is left out")
    xvfb = None
    if not args.use_display:
        xvfb = own_display()
    args.x_server = xvfb
    try:
        return check_late(args) if args.check_late else benchmark(args, peers)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
