#!/usr/bin/python3
"""The camera server's CPU beside µStreamer's (Debian's ustreamer), run inside
the camera VM by bench/camera_cpu.sh: on vivid's camera at /dev/video0, and
on the project's USB Video Class camera (tests/camera/uvc_gadget.c, built
into SHARE by scripts/camera-vm.sh) offering YUYV only, through uvcvideo.

    camera_cpu.py SHARE CASES

For each camera and size (vivid: 640x480, 1280x720; the USB camera: its one
YUYV size, 640x480 at 15 pictures a second), each server serves the camera's YUYV
pictures as JPEG at quality 85, as fast as the camera gives them, one server
at a time: first with nobody watching (idle CPU), then to 1 and to 4
viewers. The viewers are light readers on threads of one process here,
which count frames and decode none: of our server's compressed frames
(the 12-byte header, then the JPEG), and of µStreamer's HTTP MJPEG stream
(/stream, each part's Content-Length). A server's CPU is its user + system
time (/proc/PID/stat) over the span; pictures are the frames the viewer that
got the most received over it, so CPU per picture is per picture delivered.

Writes one line per case to SHARE/results:
    case SERVER CAMERA SIZE VIEWERS cpu_ms_per_picture PICTURES_PER_S cpu_percent
and SHARE/done at the end. CASES is "all" or words joined by commas: cameras
(vivid, uvc), sizes (WxH, vivid's) and servers (ours, ustreamer, and "scaling": ours serving PNG, which
one emulated core cannot encode at the camera's rate, on 1 and on 2
encoding threads, at the last size, to 1 viewer); each kind left out
means all of it.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

VIVID = "/dev/video0"
SERVER = os.path.join(os.environ.get("QUILLVANE_BUILD_DIR", "build"), "QuillvaneSrv")
SHARE = sys.argv[1]
WANTED = sys.argv[2] if len(sys.argv) > 2 else "all"
GADGET = os.path.join(SHARE, "uvc_gadget")
PICTURES = os.path.join(SHARE, "pictures")
WORDS = [] if WANTED == "all" else WANTED.split(",")
SIZES = [w for w in WORDS if re.fullmatch(r"\d+x\d+", w)] or ["640x480", "1280x720"]
KINDS = [w for w in WORDS if w in ("ours", "ustreamer", "scaling")] or ["ours", "ustreamer", "scaling"]
CAMERAS = [w for w in WORDS if w in ("vivid", "uvc")] or ["vivid", "uvc"]
QUALITY = 85
SETTLE_S = 4      # after a start or a viewer count change, before measuring
MEASURE_S = 12    # each span measured
COMPRESSED_MARK = 0xFFFFFFFF
TICK = os.sysconf("SC_CLK_TCK")


def log(text):
    with open(os.path.join(SHARE, "bench.log"), "a") as f:
        f.write(f"{time.monotonic():.1f} {text}\n")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reader:
    """One viewer on a thread: counts whole frames."""

    def __init__(self, port, http):
        self.frames = 0
        self.ended = None
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if http:
            self.sock.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.stream = self.sock.makefile("rb", buffering=1 << 20)
        self.thread = threading.Thread(target=self.read_http if http else self.read_ours, daemon=True)
        self.thread.start()

    def read_ours(self):
        try:
            while True:
                header = self.stream.read(12)
                if len(header) < 12:
                    raise EOFError("closed")
                total, width, height = struct.unpack("<III", header)
                length = width * height if total == COMPRESSED_MARK else total - 12
                if len(self.stream.read(length)) < length:
                    raise EOFError("closed")
                self.frames += 1
        except (OSError, EOFError, ValueError) as error:
            self.ended = str(error)

    def read_http(self):
        try:
            while True:
                line = self.stream.readline()
                if not line:
                    raise EOFError("closed")
                found = re.match(rb"Content-Length:\s*(\d+)", line, re.I)
                if not found:
                    continue
                length = int(found.group(1))
                while self.stream.readline() not in (b"\r\n", b"\n", b""):
                    pass
                if len(self.stream.read(length)) < length:
                    raise EOFError("closed")
                self.frames += 1
        except (OSError, EOFError, ValueError) as error:
            self.ended = str(error)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def start(kind, device, size, port, log_file):
    if kind.startswith("ours"):
        # ours-png-N: PNG, which one emulated core cannot make at the
        # camera's rate, on N encoding threads: whether a second core helps.
        codec, encoders = ("png", kind.rsplit("-", 1)[1]) if kind.startswith("ours-png") else ("jpeg", "0")
        command = [SERVER, "--source", "camera:" + device, "--size", size, "--fps", "0", "--framing", "compressed",
                   "--codec", codec, "--quality", str(QUALITY), "--encoders", encoders, "--port", str(port),
                   "--max-viewers", "8", "--quiet"]
    else:
        command = ["ustreamer", "--device", device, "--format", "YUYV", "--resolution", size, "--quality",
                   str(QUALITY), "--host", "127.0.0.1", "--port", str(port)]
        if kind == "ustreamer-slowdown":
            command.append("--slowdown")
    process = subprocess.Popen(command, stdout=log_file, stderr=log_file)
    end = time.monotonic() + 60
    while time.monotonic() < end and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"{kind} did not start listening ({process.poll()})")


def measure(process, readers):
    before = [r.frames for r in readers]
    cpu_before = cpu_seconds(process.pid)
    start_time = time.monotonic()
    time.sleep(MEASURE_S)
    spent = cpu_seconds(process.pid) - cpu_before
    span = time.monotonic() - start_time
    pictures = max([r.frames - b for r, b in zip(readers, before)], default=0)
    return spent, span, pictures


def result(line):
    log(line)
    with open(os.path.join(SHARE, "results"), "a") as f:
        f.write(line + "\n")


def run(kind, camera, device, size):
    port = free_port()
    with open(os.path.join(SHARE, f"{kind}-{camera}-{size}.log"), "w") as log_file:
        process = start(kind, device, size, port, log_file)
        try:
            # Nobody watching.
            time.sleep(SETTLE_S)
            spent, span, _ = measure(process, [])
            result(f"idle {kind} {camera} {size} 0 - - {100 * spent / span:.1f}")
            if kind == "ustreamer-slowdown":
                return
            readers = []
            for count in (1,) if kind.startswith("ours-png") else (1, 4):
                while len(readers) < count:
                    readers.append(Reader(port, http=not kind.startswith("ours")))
                time.sleep(SETTLE_S)
                spent, span, pictures = measure(process, readers)
                per = f"{1000 * spent / pictures:.1f}" if pictures else "-"
                ended = [r.ended for r in readers if r.ended]
                result(f"case {kind} {camera} {size} {count} {per} {pictures / span:.1f} {100 * spent / span:.1f}" +
                       (f" (viewers ended: {ended[0]})" if ended else ""))
            for reader in readers:
                reader.close()
        finally:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def uvc_node():
    """The USB camera's capture node (index 0 of a node under dummy_hcd), or None."""
    for name in os.listdir("/sys/class/video4linux"):
        path = os.path.realpath(f"/sys/class/video4linux/{name}")
        try:
            index = open(os.path.join(path, "index")).read().strip()
        except OSError:
            continue
        if "dummy_hcd" in path and index == "0" and os.path.exists("/dev/" + name):
            return "/dev/" + name
    return None


def serve_all(camera, device, sizes):
    for size in sizes:
        kinds = [k for k in KINDS if k != "scaling"] + (["ustreamer-slowdown"] if "ustreamer" in KINDS else [])
        if "scaling" in KINDS and camera == "vivid" and size == sizes[-1]:
            kinds += ["ours-png-1", "ours-png-2"]
        for kind in kinds:
            try:
                run(kind, camera, device, size)
            except Exception as error:  # one server failing leaves the others' figures
                result(f"FAIL {kind} {camera} {size}: {error}")


def main():
    if "vivid" in CAMERAS:
        subprocess.run(["v4l2-ctl", "-d", VIVID, "-c", "osd_text_mode=1"], capture_output=True)
        serve_all("vivid", VIVID, SIZES)
    if "uvc" in CAMERAS:
        if not os.path.exists(GADGET):
            result("FAIL uvc: no USB camera built (scripts/camera-vm.sh builds it)")
        else:
            with open(os.path.join(SHARE, "uvc.camera.log"), "w") as log_file:
                gadget = subprocess.Popen([GADGET, "--pictures", PICTURES, "--yuyv"], stdout=log_file,
                                          stderr=subprocess.STDOUT)
                end = time.monotonic() + 20
                while uvc_node() is None and time.monotonic() < end and gadget.poll() is None:
                    time.sleep(0.05)
                node = uvc_node()
                if node is None:
                    result("FAIL uvc: the USB camera gave no node in 20 s")
                else:
                    time.sleep(1)
                    serve_all("uvc", node, ["640x480"])
                gadget.terminate()
                gadget.wait(10)
    open(os.path.join(SHARE, "done"), "w").close()


main()
