#!/usr/bin/python3
"""A camera's JPEG pictures passed through, against decoded and encoded
again: the companion server's CPU time per picture and the delay from the
camera to the viewer, for an MJPEG camera over HTTP served as compressed
JPEG frames.

    bench/passthrough.py [--seconds S] [--decoding-server PATH]

The camera is played here: an HTTP server on 127.0.0.1 that sends
multipart JPEG parts laid out as ffmpeg's mpjpeg muxer lays them out, 25 a
second, each picture (colour bars and a gradient, JPEG quality 85) carrying
its number as 16 black or white blocks across its bottom, and notes when the
last byte of each went out (CLOCK_MONOTONIC). The server reads it with
--framing compressed --fps 0, so that each picture goes out as soon as it
is in; one viewer here reads every frame, notes when its last byte came,
decodes it and reads its number. Delay: that arrival less the camera's
send. CPU: the server's user and system time over the measured span (after
3 s, while FFmpeg learns the stream) divided by the frames the viewer got.

QUILLVANE_BUILD_DIR's QuillvaneSrv passes the pictures through; the
decoding server (--decoding-server, a build from before pass-through) or,
without one, the same server with --stamp (which also draws the number
blocks) decodes and encodes them again. Prints one table row per size and
server: frames, CPU ms per picture, delay median and p95 in ms.
"""

import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

try:
    import cv2
    import numpy as np
except ImportError:
    print("Skipping the pass-through figures: Debian's python3-opencv and python3-numpy are needed "
          "(apt-get install python3-opencv python3-numpy)")
    sys.exit(0)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUILLVANE_BUILD_DIR", os.path.join(ROOT, "build"))
FPS = 25
BITS = 16
WARM_UP_S = 3
SIZES = [(640, 480), (1280, 720)]


def picture(number, width, height):
    """Colour bars over a gradient, the number in blocks across the bottom
    (--stamp draws across the top)."""
    image = np.zeros((height, width, 3), np.uint8)
    bars = [(191, 191, 191), (0, 191, 191), (191, 191, 0), (0, 191, 0), (191, 0, 191), (0, 0, 191), (191, 0, 0)]
    for i, colour in enumerate(bars):
        image[:, i * width // 7:(i + 1) * width // 7] = colour
    ramp = np.linspace(0, 60, height, dtype=np.uint8)[:, None, None]
    image = cv2.add(image, np.broadcast_to(ramp, image.shape).copy())
    band = height // 15
    for bit in range(BITS):
        value = 255 if number >> bit & 1 else 0
        image[height - band:, bit * width // BITS:(bit + 1) * width // BITS] = value
    return image


def number_in(image):
    height, width = image.shape[:2]
    band = height // 15
    number = 0
    for bit in range(BITS):
        x = (2 * bit + 1) * width // (2 * BITS)
        if image[height - band // 2, x].mean() > 128:
            number |= 1 << bit
    return number


class Camera:
    """An MJPEG camera over HTTP: one client, FPS parts a second."""

    def __init__(self, width, height):
        self.pictures = [cv2.imencode(".jpg", picture(n, width, height), [cv2.IMWRITE_JPEG_QUALITY, 85])[1].tobytes()
                         for n in range(FPS * 4)]
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent = {}  # number -> CLOCK_MONOTONIC ns of its last byte
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                client.recv(4096)
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n"
                               b"Cache-Control: no-cache\r\n\r\n")
                number = 0
                start = time.monotonic()
                while not self.stopping:
                    data = self.pictures[number % len(self.pictures)]
                    client.sendall(b"--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: %d\r\n\r\n" % len(data)
                                   + data + b"\r\n")
                    self.sent[number % len(self.pictures)] = time.monotonic_ns()
                    number += 1
                    time.sleep(max(0.0, start + number / FPS - time.monotonic()))
            except OSError:
                pass
            client.close()

    def stop(self):
        self.stopping = True
        self.listener.close()


def receive(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def measure(server_path, extra, width, height, seconds):
    camera = Camera(width, height)
    log = open(os.devnull, "w")
    server = subprocess.Popen([server_path, "--source", f"http://127.0.0.1:{camera.port}/cam.mjpg", "--framing",
                               "compressed", "--fps", "0", "--port", "0", *extra],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    said = ""
    while port is None:
        line = server.stderr.readline()
        if not line:
            raise RuntimeError(f"{server_path} did not start")
        said = line.strip()
        found = re.search(r" on tcp 127\.0\.0\.1:(\d+)", line)
        port = int(found.group(1)) if found else None
    threading.Thread(target=server.stderr.read, daemon=True).start()
    viewer = socket.create_connection(("127.0.0.1", port))
    delays = []
    frames = 0
    ticks = None
    began = time.monotonic()
    end = began + WARM_UP_S + seconds
    while time.monotonic() < end:
        marker, rows, cols = struct.unpack("<III", receive(viewer, 12))
        data = receive(viewer, rows * cols)
        arrived = time.monotonic_ns()
        if marker != 0xFFFFFFFF:
            raise RuntimeError("not a compressed frame")
        if time.monotonic() - began < WARM_UP_S:
            continue
        if ticks is None:
            ticks = cpu_ticks(server.pid)
            span_start = time.monotonic()
            continue
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        number = number_in(image)
        if number in camera.sent:
            delays.append((arrived - camera.sent[number]) / 1e6)
        frames += 1
    used = (cpu_ticks(server.pid) - ticks) / os.sysconf("SC_CLK_TCK")
    span = time.monotonic() - span_start
    viewer.close()
    server.terminate()
    server.wait()
    camera.stop()
    log.close()
    delays.sort()
    return {
        "frames": frames,
        "fps": frames / span,
        "cpu_ms": 1000 * used / max(frames, 1),
        "median": statistics.median(delays) if delays else float("nan"),
        "p95": delays[int(len(delays) * 0.95)] if delays else float("nan"),
        "said": said,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--decoding-server", default=None)
    args = parser.parse_args()
    server = os.path.join(BUILD, "QuillvaneSrv")
    if not os.access(server, os.X_OK):
        print(f"Skipping the pass-through figures: no {server} (build it first)")
        return 0
    if args.decoding_server:
        decoding = ("decoded and encoded again", args.decoding_server, [])
    else:
        decoding = ("decoded, stamped, encoded again", server, ["--stamp"])
    print("| picture | server | frames | fps | CPU per picture | delay median | delay p95 |")
    print("|---|---|--:|--:|--:|--:|--:|")
    for width, height in SIZES:
        for name, path, extra in (("passed through", server, []), decoding):
            got = measure(path, extra, width, height, args.seconds)
            if name == "passed through" and "passed through" not in got["said"]:
                raise RuntimeError(f"the server did not pass the pictures through: {got['said']}")
            print(f"| {width}x{height} MJPEG | {name} | {got['frames']} | {got['fps']:.1f} | "
                  f"{got['cpu_ms']:.2f} ms | {got['median']:.1f} ms | {got['p95']:.1f} ms |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
