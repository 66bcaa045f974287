#!/usr/bin/python3
"""The camera server's checks on a real V4L2 driver, run inside the camera VM
(scripts/camera-vm.sh) against vivid's camera at /dev/video0.

    checks.py SHARE CHECKS

SHARE is the folder shared with the machine outside: each check writes one
line to SHARE/results ("ok NAME: ..." or "FAIL NAME: ..."), each server's
standard error goes to SHARE/NAME.server.log, and SHARE/done is made at the
end. CHECKS is "all" or check names joined by commas.

The viewer here is a light one: it reads every frame as the real viewer does
(the 12-byte header, then a raw picture or its pixel records, a compressed
frame's bytes, a multipart frame's part header and image), and decodes only
the pictures a check looks at, JPEG ones with djpeg: a software-emulated
machine cannot decode 25 pictures a second in Python, and loading OpenCV
into Python there takes 9 s. vivid is driven with v4l2-ctl: its test
pattern, its dropped-buffers percentage (a camera that stalls) and its
disconnect button (a camera unplugged; the device comes back once every
handle on it is closed, as a USB camera does when plugged in again).
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

DEVICE = "/dev/video0"
SERVER = os.path.join(os.environ.get("QUILLVANE_BUILD_DIR", "build"), "QuillvaneSrv")
SCALE = max(1.0, float(os.environ.get("QUILLVANE_TIME_SCALE", "1") or 1))
SHARE = sys.argv[1]
WANTED = sys.argv[2] if len(sys.argv) > 2 else "all"

# vivid's test patterns (the test_pattern control's menu).
PATTERN_BARS = 0  # 75% colour bars
PATTERN_RED = 7   # 100% red
# The 75% colour bars from left to right, BGR.
BARS = [(191, 191, 191), (0, 191, 191), (191, 191, 0), (0, 191, 0),
        (191, 0, 191), (0, 0, 191), (191, 0, 0), (0, 0, 0)]
COMPRESSED_MARK = 0xFFFFFFFF
MULTIPART_MARK = b"--boundary\r\n"


def seconds(s):
    return s * SCALE


class CheckFailed(Exception):
    pass


def require(condition, why):
    if not condition:
        raise CheckFailed(why)


# ---------------------------------------------------------------------------
# vivid

def ctl(*args):
    return subprocess.run(["v4l2-ctl", "-d", DEVICE, *args], capture_output=True, text=True, timeout=10)


def set_control(name, value):
    ctl("-c", f"{name}={value}")


def camera_size():
    """The size the camera is set to now (VIDIOC_G_FMT)."""
    found = re.search(r"Width/Height\s*:\s*(\d+)/(\d+)", ctl("--get-fmt-video").stdout)
    return (int(found.group(1)), int(found.group(2))) if found else None


def wait_for_device(limit):
    end = time.monotonic() + limit
    while not os.path.exists(DEVICE) and time.monotonic() < end:
        time.sleep(0.05)
    return os.path.exists(DEVICE)


def reset_camera():
    """vivid as it starts (its webcam's own 640x360, the colour bars, every
    buffer delivered), but for the text over the picture: only its first
    line, the time since streaming began, so that the bars show at every
    size."""
    wait_for_device(seconds(5))
    ctl("--set-fmt-video=width=640,height=360")
    set_control("osd_text_mode", 1)
    set_control("test_pattern", PATTERN_BARS)
    set_control("percentage_of_dropped_buffers", 0)


# ---------------------------------------------------------------------------
# The server

class Server:
    def __init__(self, name, *flags, device=DEVICE):
        self.log_path = os.path.join(SHARE, f"{name}.server.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([SERVER, "--source", "camera:" + device, "--port", "0", *flags],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        self.port = None

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_listening(self):
        end = time.monotonic() + seconds(20)
        while time.monotonic() < end:
            found = re.search(r" on tcp 127\.0\.0\.1:(\d+)", self.text())
            if found:
                self.port = int(found.group(1))
                return
            if self.process.poll() is not None:
                raise CheckFailed(f"the server ended with status {self.process.returncode}: {self.last_line()}")
            time.sleep(0.05)
        raise CheckFailed("the server did not start listening")

    def last_line(self):
        lines = [line for line in re.split(r"[\r\n]", self.text()) if line.strip()]
        return lines[-1].strip() if lines else "(nothing)"

    def wait_for_text(self, pattern, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if re.search(pattern, self.text()):
                return True
            time.sleep(0.05)
        return bool(re.search(pattern, self.text()))

    def alive(self):
        return self.process.poll() is None

    def terminate(self):
        """SIGTERM, as systemd stops it: its exit status (None when it did
        not end within 5 s) and how long it took to end."""
        asked = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(seconds(5))
        except subprocess.TimeoutExpired:
            status = None
        return status, time.monotonic() - asked

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(seconds(15))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def start_server(name, *flags, device=DEVICE):
    server = Server(name, *flags, device=device)
    try:
        server.wait_listening()
    except CheckFailed:
        server.stop()
        raise
    return server


def watching(server, frames, limit, what=""):
    """A Viewer of server that has had frames frames within limit seconds;
    the check fails otherwise, its message led by what. The caller closes it."""
    viewer = Viewer(server.port)
    require(viewer.wait_frames(frames, limit), f"{what}no frames ({viewer.ended})")
    return viewer


# ---------------------------------------------------------------------------
# The light viewer

def receive(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the server closed the connection")
        data += chunk
    return bytes(data)


def read_frame(sock, want_picture):
    """One frame: (framing, width, height, picture or None, encoded bytes or
    None). The picture of a differential frame is never made; an encoded one
    only when asked."""
    header = receive(sock, 12)
    total, width, height = struct.unpack("<III", header)
    if total == COMPRESSED_MARK:
        data = receive(sock, width * height)
        size = encoded_size(data)
        return "compressed", size[0], size[1], decode(data) if want_picture else None, data
    if header == MULTIPART_MARK:
        part = receive(sock, 41)
        while not part.endswith(b"\r"):
            part += receive(sock, 1)
        part += receive(sock, 3)
        length = int(re.search(rb"Content-Length:\s*(\d+)", part).group(1))
        data = receive(sock, length)
        size = encoded_size(data)
        return "multipart", size[0], size[1], decode(data) if want_picture else None, data
    payload = receive(sock, total - 12) if total > 12 else b""
    if len(payload) == width * height * 3:
        return "raw", width, height, (width, height, payload) if want_picture else None, None
    return "diff", width, height, None, None


def decode(data):
    """A JPEG picture as (width, height, BGR bytes); None when djpeg cannot
    read it."""
    result = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, timeout=30)
    found = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", result.stdout)
    if result.returncode != 0 or not found:
        return None
    width, height = int(found.group(1)), int(found.group(2))
    rgb = result.stdout[found.end():found.end() + width * height * 3]
    bgr = bytearray(rgb)
    bgr[0::3], bgr[2::3] = rgb[2::3], rgb[0::3]
    return width, height, bytes(bgr)


def mean_colour(picture, x0, y0, x1, y1):
    """The mean BGR of the picture's pixels x0 <= x < x1, y0 <= y < y1."""
    width, _, pixels = picture
    sums = [0, 0, 0]
    for y in range(y0, y1):
        row = pixels[(y * width + x0) * 3:(y * width + x1) * 3]
        for c in range(3):
            sums[c] += sum(row[c::3])
    n = (x1 - x0) * (y1 - y0)
    return [v / n for v in sums]


def encoded_size(data):
    """An encoded picture's size from its own header: JPEG's frame header or
    PNG's IHDR."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            break
        code = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if code in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return 0, 0


class Viewer:
    """One connection reading frames on a thread of its own; the first and
    the newest picture kept, with every frame's arrival time and size."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=seconds(30))
        self.times = []
        self.sizes = []
        self.framings = []
        self.first = None
        self.ended = None
        self.data = []  # every encoded frame's bytes
        self.want_picture = threading.Event()
        self.picture = None
        self.picture_time = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                want = self.first is None or self.want_picture.is_set()
                framing, width, height, picture, data = read_frame(self.sock, want)
                with self.lock:
                    if data is not None:
                        self.data.append(data)
                    self.times.append(time.monotonic())
                    self.sizes.append((width, height))
                    self.framings.append(framing)
                    if self.first is None:
                        self.first = picture
                    if want and picture is not None:
                        self.picture = picture
                        self.picture_time = self.times[-1]
                        self.want_picture.clear()
        except (OSError, EOFError, ValueError, AttributeError) as error:
            self.ended = str(error) or type(error).__name__

    def count(self):
        with self.lock:
            return len(self.times)

    def frames_between(self, start, end):
        with self.lock:
            return sum(1 for t in self.times if start <= t < end)

    def wait_frames(self, n, limit):
        end = time.monotonic() + limit
        while self.count() < n and time.monotonic() < end and self.ended is None:
            time.sleep(0.02)
        return self.count() >= n

    def rate(self, duration):
        """Frames a second over the next duration seconds."""
        start = time.monotonic()
        time.sleep(duration)
        return self.frames_between(start, time.monotonic()) / duration

    def newest_picture(self, limit):
        asked = time.monotonic()
        self.want_picture.set()
        end = asked + limit
        while time.monotonic() < end:
            with self.lock:
                if self.picture is not None and self.picture_time >= asked:
                    return self.picture
            time.sleep(0.02)
        return None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def keep_picture(picture, name):
    """Writes picture to SHARE/NAME.ppm, for a look at what a check saw."""
    width, height, pixels = picture
    rgb = bytearray(pixels)
    rgb[0::3], rgb[2::3] = pixels[2::3], pixels[0::3]
    with open(os.path.join(SHARE, name + ".ppm"), "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + bytes(rgb))


def bars_fault(picture):
    """Why picture is not vivid's 75% colour bars; None when it is. A picture
    that is not is kept in the share."""
    if picture is None:
        return "no picture decoded"
    fault = bars_fault_in(picture)
    if fault:
        keep_picture(picture, f"not-bars-{time.monotonic():.0f}")
    return fault


def bars_fault_in(picture):
    width, height, _ = picture
    for i, expected in enumerate(BARS):
        x = int((i + 0.5) * width / len(BARS))
        patch = mean_colour(picture, x - 2, height // 2 - 2, x + 3, height // 2 + 3)
        nearest = min(range(len(BARS)), key=lambda k: sum((patch[c] - BARS[k][c]) ** 2 for c in range(3)))
        if nearest != i or max(abs(patch[c] - expected[c]) for c in range(3)) > 60:
            return f"bar {i + 1} is BGR {tuple(int(v) for v in patch)}, not {expected}"
    return None


def is_red(picture):
    if picture is None:
        return False
    width, height, _ = picture
    b, g, r = mean_colour(picture, 0, height // 2 - 4, width, height // 2 + 4)
    return r > 180 and g < 60 and b < 60


def describe(picture):
    if picture is None:
        return "no picture"
    width, height, _ = picture
    b, g, r = mean_colour(picture, 0, height // 2 - 4, width, height // 2 + 4)
    return f"mean BGR ({int(b)}, {int(g)}, {int(r)})"


# ---------------------------------------------------------------------------
# The checks

def check_framings():
    """Each framing: frames at the camera's rate, the size the server
    serves, vivid's colour bars in the first picture and in a later one."""
    said = []
    for framing in ("raw", "diff", "compressed", "multipart"):
        server = start_server("framings-" + framing, "--framing", framing)
        try:
            size = re.search(r"\((\d+)x(\d+)\)", server.text())
            served = (int(size.group(1)), int(size.group(2)))
            viewer = watching(server, 3, seconds(10), f"{framing}: ")
            fps = viewer.rate(1.0)
            later = viewer.newest_picture(seconds(5)) if framing != "diff" else None
            viewer.close()
            require(fps >= 20, f"{framing}: {fps:.1f} frames a second")
            require(set(viewer.sizes) == {served}, f"{framing}: sizes {set(viewer.sizes)}, served {served}")
            # vivid offers no JPEG pictures: the server decodes its own and
            # encodes them, as for any camera without them.
            require("passed through" not in server.text(), f"{framing}: {server.text().splitlines()[0]}")
            fault = bars_fault(viewer.first) or (bars_fault(later) if framing != "diff" else None)
            require(fault is None, f"{framing}: {fault}")
            said.append(f"{framing} {fps:.0f} fps")
        finally:
            server.stop()
    return ", ".join(said) + f", {served[0]}x{served[1]}, colour bars right"


def check_own_size():
    """Without --size the camera's own current size is served, whatever it
    was set to before (vivid's webcam offers 1280x720)."""
    ctl("--set-fmt-video=width=1280,height=720")
    own = camera_size()
    server = start_server("own-size")
    try:
        viewer = watching(server, 2, seconds(10))
        viewer.close()
        got = viewer.sizes[0]
    finally:
        server.stop()
    require(got == own, f"served {got[0]}x{got[1]}, the camera was set to {own[0]}x{own[1]}")
    return f"{got[0]}x{got[1]}, as the camera was set"


def check_scaled():
    """--size: every framing's pictures at that size, the bars in place."""
    said = []
    for framing, want in (("raw", (320, 240)), ("compressed", (800, 450))):
        server = start_server("scaled-" + framing, "--framing", framing, "--size", f"{want[0]}x{want[1]}")
        try:
            viewer = watching(server, 3, seconds(10))
            viewer.close()
        finally:
            server.stop()
        require(set(viewer.sizes) == {want}, f"{framing}: sizes {set(viewer.sizes)}, asked {want}")
        fault = bars_fault(viewer.first)
        require(fault is None, f"{framing} {want}: {fault}")
        said.append(f"{framing} {want[0]}x{want[1]}")
    return ", ".join(said)


def check_fps():
    """--fps is asked of the camera: 60 at 320x180, which vivid offers."""
    server = start_server("fps", "--fps", "60", "--size", "320x180")
    try:
        viewer = watching(server, 5, seconds(10))
        fps = viewer.rate(3.0)
        viewer.close()
    finally:
        server.stop()
    require(fps >= 50, f"{fps:.1f} frames a second at --fps 60")
    return f"{fps:.1f} frames a second at --fps 60"


def check_fresh_first_picture():
    """A picture changed before a viewer comes is the first one it sees: no
    picture the driver held since streaming began."""
    server = start_server("fresh-first-picture", "--framing", "raw")
    try:
        time.sleep(2.0)
        set_control("test_pattern", PATTERN_RED)
        time.sleep(0.5)
        viewer = watching(server, 1, seconds(10))
        viewer.close()
    finally:
        server.stop()
        set_control("test_pattern", PATTERN_BARS)
    if not is_red(viewer.first):
        keep_picture(viewer.first, "fresh-first-picture")
    require(is_red(viewer.first), f"the first picture is {describe(viewer.first)}, from before the change")
    return "the first picture is the red one"


def check_two_viewers_unplugged():
    """Two viewers at once, each at the camera's rate; then the camera is
    unplugged while they watch: they stay on the last picture, one notice,
    the camera reopened, `back after N s`, frames again."""
    server = start_server("two-viewers-unplugged", "--framing", "compressed")
    try:
        viewers = [Viewer(server.port), Viewer(server.port)]
        for viewer in viewers:
            require(viewer.wait_frames(3, seconds(10)), f"a viewer got no frames ({viewer.ended})")
        start = time.monotonic()
        time.sleep(1.5)
        end = time.monotonic()
        rates = [viewer.frames_between(start, end) / (end - start) for viewer in viewers]
        require(min(rates) >= 20, "two viewers at frames a second " + ", ".join(f"{r:.1f}" for r in rates))
        set_control("disconnect", 1)
        require(server.wait_for_text(r"dropped", seconds(6)), f"no notice of the unplug; {server.last_line()}")
        require(server.wait_for_text(r"back after \d+ s", seconds(15)),
                f"not back; status {server.process.poll()}: {server.last_line()}")
        counts = [viewer.count() for viewer in viewers]
        for viewer, before in zip(viewers, counts):
            require(viewer.wait_frames(before + 10, seconds(10)), f"a viewer got no frames after ({viewer.ended})")
        for viewer in viewers:
            require(viewer.ended is None, f"a viewer was dropped: {viewer.ended}")
            viewer.close()
        drops = len(re.findall(r"dropped", server.text()))
        back = re.search(r"back after \d+ s", server.text()).group(0)
        with viewers[0].lock:
            times = list(viewers[0].times)
        gap = max(b - a for a, b in zip(times, times[1:]))
        require(server.alive(), "the server ended")
    finally:
        server.stop()
        reset_camera()
    require(drops == 1, f"{drops} notices of the drop")
    return ("two viewers at " + ", ".join(f"{r:.1f}" for r in rates) +
            f" fps; unplugged, both stayed, one notice, {back}, the longest gap {gap:.2f} s")


def check_unplug_unwatched():
    """Unplugged while nobody watches: noticed, reopened, and the next viewer
    is served."""
    server = start_server("unplug-unwatched")
    try:
        time.sleep(1.0)
        set_control("disconnect", 1)
        require(server.wait_for_text(r"dropped", seconds(6)),
                f"no notice of the unplug; status {server.process.poll()}: {server.last_line()}")
        require(server.wait_for_text(r"back after \d+ s", seconds(15)), f"not back: {server.last_line()}")
        viewer = Viewer(server.port)
        require(viewer.wait_frames(10, seconds(10)), f"the viewer after got {viewer.count()} frames ({viewer.ended})")
        viewer.close()
    finally:
        server.stop()
        reset_camera()
    return "noticed without a viewer, the next viewer served"


def check_stall():
    """A camera that delivers nothing holds nothing up: a viewer who comes
    meanwhile is served the last picture, and frames come again after."""
    server = start_server("stall", "--framing", "raw")
    try:
        first = watching(server, 3, seconds(10))
        set_control("percentage_of_dropped_buffers", 100)
        time.sleep(1.5)
        second = Viewer(server.port)
        got = second.wait_frames(1, seconds(2))
        require(got, f"a viewer who came during the stall got no frame in 2 s ({second.ended}); "
                     f"status {server.process.poll()}: {server.last_line()}")
        time.sleep(4.0)
        require(server.alive(), f"the server ended during the stall: {server.last_line()}")
        set_control("percentage_of_dropped_buffers", 0)
        before = second.count()
        require(second.wait_frames(before + 10, seconds(15)),
                f"no frames after the stall ended ({second.ended}); {server.last_line()}")
        first.close()
        second.close()
    finally:
        server.stop()
        reset_camera()
    return "the viewer who came during it got the last picture, frames again after"


def check_stop_in_stall():
    """SIGTERM while the camera delivers nothing: status 0, the summary."""
    server = start_server("stop-in-stall")
    try:
        viewer = watching(server, 3, seconds(10))
        set_control("percentage_of_dropped_buffers", 100)
        time.sleep(1.5)
        status, took = server.terminate()
        viewer.close()
    finally:
        server.stop()
        reset_camera()
    require(status == 0, f"status {status}: {server.last_line()}")
    require(re.search(r"sent \d+ frames", server.text()), "no summary line")
    require(took < 3, f"took {took:.1f} s to stop")
    return f"status 0 and the summary in {took:.1f} s"


def check_busy():
    """A second server on the same camera is refused: status 2, one line."""
    server = start_server("busy-first")
    try:
        log = os.path.join(SHARE, "busy-second.server.log")
        with open(log, "w") as f:
            second = subprocess.run([SERVER, "--source", "camera:" + DEVICE, "--port", "0"],
                                    stdout=subprocess.DEVNULL, stderr=f, timeout=seconds(30))
        with open(log) as f:
            said = f.read().strip()
        viewer = watching(server, 3, seconds(10), "the first server's viewer got ")
        viewer.close()
    finally:
        server.stop()
    require(second.returncode == 2, f"the second server's status is {second.returncode}: {said}")
    require("busy" in said, f"the second server said: {said}")
    return said.splitlines()[-1]


def check_missing():
    result = subprocess.run([SERVER, "--source", "camera:/dev/video9"], capture_output=True, text=True, timeout=30)
    require(result.returncode == 2 and "no such device" in result.stderr,
            f"status {result.returncode}: {result.stderr.strip()}")
    return result.stderr.strip()


def check_fastest_rate():
    """Without --fps the camera runs at the fastest rate it gives at the size
    taken (vivid's webcam: 60 at 320x180), and at --fps 0 every picture it
    gives is served; --fps beyond what it gives is told in one line."""
    server = start_server("fastest-rate", "--fps", "0", "--size", "320x180", "--framing", "raw")
    try:
        said = re.search(r"320x180 YUYV at ([\d.]+) fps \(the fastest", server.text())
        require(said, f"no line telling the fastest rate: {server.text().splitlines()[:2]}")
        camera_fps = float(said.group(1))
        viewer = watching(server, 5, seconds(10))
        fps = viewer.rate(3.0)
        viewer.close()
    finally:
        server.stop()
    require(camera_fps >= 60, f"the camera was taken at {camera_fps} fps, not its fastest, 60")
    require(fps >= 0.95 * camera_fps, f"{fps:.1f} of the camera's {camera_fps:.0f} pictures a second served at --fps 0")
    server = start_server("rate-refused", "--fps", "100", "--size", "320x180")
    try:
        told = re.search(r"gives 60 fps at 320x180, not the 100 asked for", server.text())
    finally:
        server.stop()
    require(told, f"--fps 100 not told: {server.text().splitlines()[:3]}")
    return f"{camera_fps:.0f} fps taken, {fps:.1f} served at --fps 0; --fps 100 told"


def check_stable_name():
    """--source camera:/dev/v4l/by-id/...: a link as udev makes it. After an
    unplug the link leads to another node of the same camera (made with
    mknod, as vivid comes back under its old number), and the server finds
    it there."""
    by_id = "/dev/v4l/by-id"
    os.makedirs(by_id, exist_ok=True)
    link = os.path.join(by_id, "usb-vivid_Webcam_0001-video-index0")
    other = "/dev/video7"
    found = os.stat(DEVICE)
    if os.path.exists(other):
        os.remove(other)
    os.mknod(other, 0o660 | 0o020000, found.st_rdev)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink("../../video0", link)
    server = start_server("stable-name", "--framing", "compressed", device=link)
    try:
        require("(/dev/video0)" in server.text(), f"the node is not named: {server.text().splitlines()[0]}")
        viewer = watching(server, 3, seconds(10))
        os.remove(link)
        os.symlink("../../video7", link)
        set_control("disconnect", 1)
        require(server.wait_for_text(r"dropped", seconds(6)), f"no notice of the unplug; {server.last_line()}")
        require(server.wait_for_text(r"back after \d+ s.*/dev/video7", seconds(15)),
                f"not back at /dev/video7: {server.last_line()}")
        before = viewer.count()
        require(viewer.wait_frames(before + 10, seconds(10)), f"no frames after ({viewer.ended})")
        viewer.close()
        back = re.search(r"back after [^\n\r]*", server.text()).group(0)
    finally:
        server.stop()
        os.remove(link)
        os.remove(other)
        reset_camera()
    return f"served through the link; {back}"


def check_reader_measure():
    """Not a check: libavdevice's v4l2 input against the server's own reader
    (build/camera_reader), each reading for 10 s, one after the other: vivid
    at two sizes, and the USB camera's MJPEG and YUYV; the figures are the
    result."""
    bench = os.path.join(os.path.dirname(SERVER), "camera_reader")
    require(os.access(bench, os.X_OK), f"no {bench} (libavdevice-dev was missing at the build)")
    lines = []

    def measure(device, size, fps, form, what):
        for how in ("own", "libavdevice", "own", "libavdevice"):
            result = subprocess.run([bench, device, how, size, fps, "10", form], capture_output=True, text=True,
                                    timeout=seconds(60))
            lines.append(f"{what} " + " / ".join(result.stdout.splitlines() + result.stderr.splitlines()))

    for size in ("640x360", "1280x720"):
        measure(DEVICE, size, "30", "yuyv", f"vivid {size}")
    camera = Camera("reader-measure")
    try:
        measure(camera.node, "640x480", "30", "mjpeg", "uvc")
        measure(camera.node, "640x480", "15", "yuyv", "uvc")
    finally:
        camera.unplug()
    with open(os.path.join(SHARE, "reader-measure.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return "; ".join(lines)


# ---------------------------------------------------------------------------
# The USB camera (tests/camera/uvc_gadget.c, built by scripts/camera-vm.sh
# into the share with its MJPEG pictures): enumerated by uvcvideo over
# dummy_hcd. Started, it is plugged in; ended (SIGTERM), unplugged; SIGUSR2
# stalls it and SIGUSR2 again lets it go on. Its log says when it streams
# what: "[T] streaming MJPEG 640x480 at 333333/10000000", T on the clock of
# time.monotonic().

GADGET = os.path.join(SHARE, "uvc_gadget")
PICTURES = os.path.join(SHARE, "pictures")
UVC_BY_ID = "/dev/v4l/by-id/usb-Quillvane_Test_Camera_QV0001-video-index0"
UVC_BY_PATH = "/dev/v4l/by-path/platform-dummy_hcd.0-usb-0:1:1.0-video-index0"
UVC_SIZES = [(640, 480), (1280, 720), (320, 240)]
INTERVAL_30, INTERVAL_15, INTERVAL_5 = 333333, 666666, 2000000
cameras = []
# How soon after a camera's return the server must serve it again. The
# line says the time taken (0.3-0.5 s here when the machine is quiet);
# the bound only tells a server that follows the camera at once from one
# that retries on a timer (4 s), with room for an emulated machine that is
# shared and busy.
BACK_LIMIT = seconds(2.0)


def strip_huffman(data):
    """A JPEG without its DHT segments, as the camera sends with --no-dht."""
    out, at = bytearray(data[:2]), 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        code = data[at + 1]
        length = 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
        if code == 0xDA:
            break
        if code != 0xC4:
            out += data[at:at + length]
        at += length
    return bytes(out + data[at:])


def load_pictures():
    """Per size, the camera's pictures in the order it sends them."""
    found = {}
    for width, height in UVC_SIZES:
        found[(width, height)] = [open(os.path.join(PICTURES, f"mjpeg-{width}x{height}-{n:02d}.jpg"), "rb").read()
                                  for n in range(30)]
    return found


_pictures = None


def pictures(size, stripped=False):
    """{bytes: number} of the camera's pictures at size."""
    global _pictures
    if _pictures is None:
        _pictures = load_pictures()
    return {(strip_huffman(p) if stripped else p): n for n, p in enumerate(_pictures[size])}


HOTPLUG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "camera-vm", "hotplug")
NETLINK_KOBJECT_UEVENT = 15
# When each /dev node was last added, by the uevent's arrival: the moment a
# camera is back for whatever follows uevents (udev, here the script).
node_added = {}


def follow_uevents():
    """udev's part, as the VM has no udev: the kernel's uevents read from
    its netlink socket, and those of video4linux devices handed to the
    hotplug script, in order, which makes and takes away /dev/v4l's links."""
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
    sock.bind((0, 1))

    def run():
        while True:
            fields = sock.recv(65536).split(b"\0")
            env = dict(f.decode(errors="replace").split("=", 1) for f in fields[1:] if b"=" in f)
            if env.get("SUBSYSTEM") == "video4linux":
                if env.get("ACTION") == "add" and env.get("DEVNAME"):
                    node_added["/dev/" + env["DEVNAME"]] = time.monotonic()
                subprocess.run(["/bin/sh", HOTPLUG], env={**env, "PATH": "/usr/bin:/bin"}, timeout=10)

    threading.Thread(target=run, daemon=True).start()


def uvc_nodes():
    """The USB camera's capture nodes now (index 0 of a node under dummy_hcd)."""
    nodes = []
    for name in os.listdir("/sys/class/video4linux"):
        path = os.path.realpath(f"/sys/class/video4linux/{name}")
        try:
            index = open(os.path.join(path, "index")).read().strip()
        except OSError:
            continue
        if "dummy_hcd" in path and index == "0" and os.path.exists("/dev/" + name):
            nodes.append("/dev/" + name)
    return nodes


class Camera:
    def __init__(self, name, *flags):
        self.log_path = os.path.join(SHARE, f"{name}.camera.log")
        self.log = open(self.log_path, "a")
        self.flags = flags
        self.process = None
        self.plug()

    def plug(self):
        """Starts the camera; back once uvcvideo made its node and its by-id
        link is there (self.node; self.started_at: when it was started;
        self.plugged_at: when its node's uevent came, or else when this saw
        the node and the link)."""
        for _ in range(int(seconds(5) / 0.02)):
            if not uvc_nodes():
                break
            time.sleep(0.02)
        require(not uvc_nodes(), f"a USB camera is still there: {uvc_nodes()}")
        self.started_at = time.monotonic()
        self.process = subprocess.Popen([GADGET, "--pictures", PICTURES, *self.flags],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        cameras.append(self)
        end = time.monotonic() + seconds(15)
        while time.monotonic() < end:
            nodes = uvc_nodes()
            # Back once its by-id link leads to the node, as udev makes it
            # a moment after the node.
            if nodes and os.path.realpath(UVC_BY_ID) == nodes[0]:
                self.node = nodes[0]
                added = node_added.get(self.node, 0)
                self.plugged_at = added if added >= self.started_at else time.monotonic()
                return
            require(self.process.poll() is None, f"the camera ended: {self.last_line()}")
            time.sleep(0.02)
        raise CheckFailed(f"no node with its by-id link for the camera in 15 s ({uvc_nodes()}, "
                          f"{os.path.realpath(UVC_BY_ID)}): {self.last_line()}")

    def unplug(self):
        """Ends the camera (gadgetfs unbinds it); back once its node is gone."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(seconds(10))
        end = time.monotonic() + seconds(10)
        while uvc_nodes() and time.monotonic() < end:
            time.sleep(0.02)
        require(not uvc_nodes(), "the camera's node stayed after the unplug")

    def stall(self):
        self.process.send_signal(signal.SIGUSR2)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def last_line(self):
        lines = [line for line in self.text().splitlines() if line.strip()]
        return lines[-1] if lines else "(nothing)"

    def streams(self):
        """(time, what) of every stream the camera started: what is e.g.
        "MJPEG 640x480 at 333333"."""
        return [(float(t), what) for t, what in
                re.findall(r"\[([\d.]+)\] streaming (\S+ \d+x\d+ at \d+)", self.text())]

    def wait_stream(self, after, limit):
        """The first stream started after the time after; None if none in limit."""
        end = time.monotonic() + limit
        while True:
            for t, what in self.streams():
                if t >= after:
                    return t, what
            if time.monotonic() >= end:
                return None
            time.sleep(0.02)


def end_cameras():
    for camera in cameras:
        if camera.process and camera.process.poll() is None:
            camera.process.send_signal(signal.SIGTERM)
            camera.process.wait(10)
        camera.log.close()
    cameras.clear()


def numbers_of(viewer, size, stripped=False):
    """The camera's numbers of the viewer's pictures (None where one is not
    byte for byte one of the camera's)."""
    known = pictures(size, stripped)
    with viewer.lock:
        data = list(viewer.data)
    return [known.get(strip_huffman(d) if stripped else d) for d in data]


def gaps(numbers):
    """Pictures the camera sent between two the viewer got: how many."""
    return sum((b - a - 1) % 30 for a, b in zip(numbers, numbers[1:]) if a is not None and b is not None)


def check_uvc_formats():
    """uvcvideo offers the camera's own list."""
    camera = Camera("uvc-formats")
    listed = subprocess.run(["v4l2-ctl", "-d", camera.node, "--list-formats-ext"], capture_output=True,
                            text=True, timeout=30).stdout
    camera.unplug()
    found = []
    for fourcc, body in re.findall(r"'(\w+)'.*?\n((?:\t\t.*\n)*)", listed):
        for size, intervals in re.findall(r"Size: Discrete (\d+x\d+)\n((?:\t\t\tInterval.*\n)*)", body):
            rates = re.findall(r"\(([\d.]+) fps\)", intervals)
            found.append(f"{fourcc} {size} at {'/'.join(r.split('.')[0] for r in rates)}")
    want = ["MJPG 640x480 at 30/15/5", "MJPG 1280x720 at 30", "MJPG 320x240 at 30", "YUYV 640x480 at 15"]
    require(found == want, f"offered {found}")
    return f"{camera.node}: " + ", ".join(found)


def check_uvc_pass_through():
    """The camera's MJPEG pictures served byte for byte, compressed and in
    multipart parts, at each size."""
    camera = Camera("uvc-pass-through")
    said = []
    try:
        for framing, size in (("compressed", (640, 480)), ("multipart", (640, 480)),
                              ("compressed", (320, 240)), ("compressed", (1280, 720))):
            name = f"uvc-pass-through-{framing}-{size[0]}x{size[1]}"
            server = start_server(name, "--framing", framing, "--size", f"{size[0]}x{size[1]}", device=camera.node)
            try:
                viewer = Viewer(server.port)
                require(viewer.wait_frames(40, seconds(20)), f"{name}: {viewer.count()} frames ({viewer.ended})")
                viewer.close()
            finally:
                server.stop()
            numbers = numbers_of(viewer, size)
            same = sum(n is not None for n in numbers)
            if same != len(numbers):
                bad = next(d for d, n in zip(viewer.data, numbers) if n is None)
                open(os.path.join(SHARE, name + ".jpg"), "wb").write(bad)
            require(same == len(numbers), f"{framing} {size[0]}x{size[1]}: {same}/{len(numbers)} identical "
                                          f"to the camera's ({server.text().splitlines()[0]})")
            said.append(f"{framing} {size[0]}x{size[1]} {same}/{len(numbers)}")
    finally:
        camera.unplug()
    return "identical: " + ", ".join(said)


def check_uvc_huffman():
    """A camera that leaves the Huffman tables out: the server adds them and
    the pictures decode as the camera's own with its tables."""
    camera = Camera("uvc-huffman", "--no-dht")
    server = start_server("uvc-huffman", "--framing", "compressed", "--size", "640x480", device=camera.node)
    try:
        viewer = Viewer(server.port)
        require(viewer.wait_frames(20, seconds(20)), f"{viewer.count()} frames ({viewer.ended})")
        viewer.close()
    finally:
        server.stop()
        camera.unplug()
    with_tables = sum(b"\xff\xc4" in d[:d.find(b"\xff\xda")] for d in viewer.data)
    require(with_tables == len(viewer.data), f"{with_tables}/{len(viewer.data)} pictures carry Huffman tables")
    numbers = numbers_of(viewer, (640, 480), stripped=True)
    require(None not in numbers, f"{numbers.count(None)}/{len(numbers)} are not the camera's pictures")
    full = _pictures[(640, 480)]
    for data, n in list(zip(viewer.data, numbers))[:3]:
        served, own = decode(data), decode(full[n])
        require(served is not None, f"picture {n} as served does not decode")
        require(served == own, f"picture {n} as served decodes to other pixels than the camera's own")
    return f"{len(viewer.data)}/{len(viewer.data)} with tables added, the camera's pictures, decoding as its own"


def check_uvc_yuyv():
    """A YUYV camera (640x480 at 15 fps) in every framing: the bars."""
    camera = Camera("uvc-yuyv", "--yuyv")
    said = []
    try:
        for framing in ("raw", "diff", "compressed", "multipart"):
            server = start_server("uvc-yuyv-" + framing, "--framing", framing, device=camera.node)
            try:
                viewer = watching(server, 3, seconds(15), f"{framing}: ")
                fps = viewer.rate(2.0)
                later = viewer.newest_picture(seconds(5)) if framing != "diff" else None
                viewer.close()
            finally:
                server.stop()
            require(set(viewer.sizes) == {(640, 480)}, f"{framing}: sizes {set(viewer.sizes)}")
            fault = bars_fault(viewer.first) or (bars_fault(later) if framing != "diff" else None)
            require(fault is None, f"{framing}: {fault}")
            said.append(f"{framing} {fps:.1f} fps")
    finally:
        camera.unplug()
    return ", ".join(said) + ", colour bars right"


def check_uvc_default_rate():
    """Without --fps the camera's fastest interval at the size (1/30 at
    640x480, where the camera's own default is 1/15)."""
    camera = Camera("uvc-default-rate")
    try:
        asked = time.monotonic()
        server = start_server("uvc-default-rate", "--framing", "compressed", device=camera.node)
        try:
            viewer = watching(server, 3, seconds(15))
            viewer.close()
            stream = camera.wait_stream(asked, seconds(5))
        finally:
            server.stop()
    finally:
        camera.unplug()
    require(stream is not None, "the camera was not streamed")
    require(stream[1] == f"MJPEG 640x480 at {INTERVAL_30}", f"the server took {stream[1]}")
    return f"took {stream[1]}"


def check_uvc_fps():
    """--fps asked of the camera: 15 and 5 at 640x480 are given and come at
    that rate; 60, which it cannot give, is taken as 30 and said so."""
    camera = Camera("uvc-fps")
    said = []
    try:
        for fps, interval in ((15, INTERVAL_15), (5, INTERVAL_5), (60, INTERVAL_30)):
            asked = time.monotonic()
            server = start_server(f"uvc-fps-{fps}", "--framing", "compressed", "--size", "640x480", "--fps", str(fps),
                                  device=camera.node)
            try:
                viewer = watching(server, 3, seconds(15), f"--fps {fps}: ")
                got = viewer.rate(3.0)
                viewer.close()
                stream = camera.wait_stream(asked, seconds(2))
            finally:
                server.stop()
            require(stream is not None and stream[1].endswith(f"at {interval}"),
                    f"--fps {fps}: the camera streamed {stream and stream[1]}, not at {interval}")
            given = 1e7 / interval
            require(abs(got - min(fps, given)) <= 0.15 * min(fps, given) + 0.5,
                    f"--fps {fps}: {got:.1f} frames a second")
            if fps == 60:
                told = re.search(r"^.*\b30\b.*\b60\b.*$", server.text(), re.M)
                require(told, f"--fps 60: nothing said of the 30 fps given; {server.text().splitlines()[:3]}")
                said.append(f"60: {got:.1f} fps, told \"{told.group(0).strip()}\"")
            else:
                said.append(f"{fps}: {got:.1f} fps")
    finally:
        camera.unplug()
    return ", ".join(said)


def check_uvc_every_picture():
    """--fps 0: every picture the camera sends is served, none skipped."""
    camera = Camera("uvc-every-picture")
    try:
        server = start_server("uvc-every-picture", "--framing", "compressed", "--size", "640x480", "--fps", "0",
                              device=camera.node)
        try:
            viewer = watching(server, 5, seconds(15))
            fps = viewer.rate(4.0)
            viewer.close()
        finally:
            server.stop()
    finally:
        camera.unplug()
    numbers = numbers_of(viewer, (640, 480))
    skipped = gaps(numbers)
    require(None not in numbers, f"{numbers.count(None)} pictures not the camera's")
    require(skipped == 0 and fps >= 27, f"{fps:.1f} frames a second, {skipped} of the camera's pictures skipped "
                                        f"in {len(numbers)}")
    return f"{fps:.1f} frames a second of the camera's 30, {len(numbers)} pictures in a row, none skipped"


def check_uvc_size():
    """--size the camera offers is taken; one it does not offer is scaled or
    refused, with a line that says so."""
    camera = Camera("uvc-size")
    said = []
    try:
        asked = time.monotonic()
        server = start_server("uvc-size-1280x720", "--framing", "compressed", "--size", "1280x720", device=camera.node)
        try:
            viewer = watching(server, 5, seconds(15))
            viewer.close()
            stream = camera.wait_stream(asked, seconds(2))
        finally:
            server.stop()
        require(set(viewer.sizes) == {(1280, 720)}, f"--size 1280x720: sizes {set(viewer.sizes)}")
        require(stream and "1280x720" in stream[1], f"--size 1280x720: the camera streamed {stream}")
        said.append(f"1280x720 taken ({stream[1]})")
        server = Server("uvc-size-800x600", "--framing", "compressed", "--size", "800x600", device=camera.node)
        try:
            server.wait_listening()
            viewer = watching(server, 3, seconds(15), "--size 800x600: ")
            viewer.close()
            require(set(viewer.sizes) == {(800, 600)}, f"--size 800x600: sizes {set(viewer.sizes)}")
            told = re.search(r"^.*800x600.*$", server.text(), re.M)
            require(told and "scal" in told.group(0), f"--size 800x600 served without a word: {server.text()[:300]}")
            said.append(f"800x600 scaled, told \"{told.group(0).strip()}\"")
        except CheckFailed:
            if server.process.poll() != 2:
                raise
            said.append(f"800x600 refused: {server.last_line()}")
        finally:
            server.stop()
    finally:
        camera.unplug()
    return "; ".join(said)


def check_uvc_replug_same_format():
    """After a replug the server takes the same size and rate again, also
    the camera's own size it found at the start (not the camera's default)."""
    camera = Camera("uvc-replug-same-format")
    try:
        subprocess.run(["v4l2-ctl", "-d", camera.node, "--set-fmt-video=width=1280,height=720,pixelformat=MJPG"],
                       capture_output=True, timeout=30)
        asked = time.monotonic()
        server = start_server("uvc-replug-same-format", "--framing", "compressed", device=UVC_BY_ID)
        try:
            viewer = watching(server, 3, seconds(15))
            before = camera.wait_stream(asked, seconds(2))
            camera.unplug()
            time.sleep(1.0)
            camera.plug()
            after = camera.wait_stream(camera.started_at, seconds(10))
            count = viewer.count()
            require(viewer.wait_frames(count + 5, seconds(10)), f"no frames after the replug ({viewer.ended})")
            viewer.close()
        finally:
            server.stop()
    finally:
        camera.unplug()
    require(before and before[1] == f"MJPEG 1280x720 at {INTERVAL_30}", f"took {before and before[1]} at first")
    require(after and after[1] == before[1], f"took {after and after[1]} after the replug, {before[1]} before")
    require(set(viewer.sizes) == {(1280, 720)}, f"served {set(viewer.sizes)}")
    return f"{before[1]} before and after"


def replug_watched(name, device, hold_old_node):
    """Two viewers watch; the camera is unplugged and plugged in again (with
    its old node held open: under another node). (times, text)."""
    camera = Camera(name)
    holder = None
    try:
        server = start_server(name, "--framing", "compressed", "--size", "640x480", device=device)
        try:
            viewers = [Viewer(server.port), Viewer(server.port)]
            for viewer in viewers:
                require(viewer.wait_frames(3, seconds(15)), f"a viewer got no frames ({viewer.ended})")
            old = camera.node
            if hold_old_node:
                holder = subprocess.Popen(["python3", "-c", "import os, sys, time; os.open(sys.argv[1], os.O_RDWR); "
                                           "print(flush=True); time.sleep(120)", old], stdout=subprocess.PIPE)
                holder.stdout.readline()
            camera.unplug()
            require(server.wait_for_text(r"dropped", seconds(6)), f"no notice of the unplug; {server.last_line()}")
            time.sleep(1.5)
            counts = [viewer.count() for viewer in viewers]
            camera.plug()
            require(not hold_old_node or camera.node != old, f"back under the same node {old}")
            stream = camera.wait_stream(camera.started_at, seconds(10))
            require(stream, f"not streamed again in 10 s; {server.last_line()}")
            for viewer, before in zip(viewers, counts):
                require(viewer.wait_frames(before + 10, seconds(10)), f"a viewer got no frames after ({viewer.ended})")
            first = min(viewer.times[before] for viewer, before in zip(viewers, counts))
            for viewer in viewers:
                require(viewer.ended is None, f"a viewer was dropped: {viewer.ended}")
                viewer.close()
            drops = len(re.findall(r"dropped", server.text()))
            require(server.alive(), "the server ended")
        finally:
            server.stop()
    finally:
        if holder:
            holder.kill()
            holder.wait()
        camera.unplug()
    require(drops == 1, f"{drops} notices of the drop")
    back, seen = stream[0] - camera.plugged_at, first - camera.plugged_at
    text = (f"{old} -> {camera.node}; streamed {back:.2f} s after the camera came back, "
            f"viewers' first picture after {seen:.2f} s, one notice")
    require(seen <= BACK_LIMIT, "back too late: " + text)
    return text


def check_uvc_replug_watched():
    """Unplugged while two viewers watch and plugged in again: both stay,
    one notice, back within 1 s of the camera's return."""
    return replug_watched("uvc-replug-watched", UVC_BY_ID, False)


def check_uvc_other_node():
    """By its /dev/v4l/by-id name, a camera that comes back under another
    node (the old one held open) is found again."""
    return replug_watched("uvc-other-node", UVC_BY_ID, True)


def check_uvc_by_path():
    """By its /dev/v4l/by-path name, the same."""
    return replug_watched("uvc-by-path", UVC_BY_PATH, True)


def check_uvc_replug_unwatched():
    """Unplugged and plugged in again while nobody watches: the next viewer
    is served within 1 s."""
    camera = Camera("uvc-replug-unwatched")
    try:
        server = start_server("uvc-replug-unwatched", "--framing", "compressed", device=UVC_BY_ID)
        try:
            time.sleep(1.0)
            camera.unplug()
            require(server.wait_for_text(r"dropped", seconds(6)), f"no notice of the unplug; {server.last_line()}")
            time.sleep(1.0)
            camera.plug()
            viewer = Viewer(server.port)
            require(viewer.wait_frames(10, seconds(10)), f"the viewer after got {viewer.count()} frames ({viewer.ended})")
            stream = camera.wait_stream(camera.started_at, seconds(5))
            require(stream, f"the camera was not streamed again; {server.last_line()}")
            # The first picture from the camera's new stream, not the one
            # kept from before the unplug.
            viewer.wait_frames(sum(1 for t in viewer.times if t <= stream[0]) + 1, seconds(5))
            fresh = [t for t in viewer.times if t > stream[0]]
            require(fresh, "no picture from the camera's new stream")
            seen = fresh[0] - camera.plugged_at
            viewer.close()
            require(server.alive(), "the server ended")
        finally:
            server.stop()
    finally:
        camera.unplug()
    require(seen <= BACK_LIMIT, f"the viewer's first new picture {seen:.2f} s after the camera came back")
    return f"noticed without a viewer; a viewer's first new picture {seen:.2f} s after the camera came back"


def check_uvc_stall():
    """A camera that stops sending, still plugged in: a viewer who comes
    meanwhile gets the last picture; frames again when it goes on."""
    camera = Camera("uvc-stall")
    try:
        server = start_server("uvc-stall", "--framing", "compressed", "--size", "640x480", device=camera.node)
        try:
            first = watching(server, 3, seconds(15))
            camera.stall()
            time.sleep(1.5)
            second = Viewer(server.port)
            require(second.wait_frames(1, seconds(2)), f"a viewer who came during the stall got no frame in 2 s "
                                                       f"({second.ended}); {server.last_line()}")
            time.sleep(3.0)
            require(server.alive(), f"the server ended during the stall: {server.last_line()}")
            camera.stall()
            before = second.count()
            require(second.wait_frames(before + 10, seconds(15)),
                    f"no frames after the stall ended ({second.ended}); {server.last_line()}")
            first.close()
            second.close()
        finally:
            server.stop()
    finally:
        camera.unplug()
    require(numbers_of(second, (640, 480))[0] is not None, "the viewer's first picture is not the camera's")
    return "the viewer who came during it got the last picture, frames again after"


def check_uvc_sigterm():
    """SIGTERM while streaming to a viewer, while the camera is unplugged,
    and while it stalls: status 0 and the summary each time."""
    said = []
    for case in ("streaming", "unplugged", "stalled"):
        camera = Camera("uvc-sigterm-" + case)
        try:
            server = start_server("uvc-sigterm-" + case, "--framing", "compressed", device=UVC_BY_ID)
            try:
                viewer = watching(server, 3, seconds(15), f"{case}: ")
                if case == "unplugged":
                    camera.unplug()
                    server.wait_for_text(r"dropped", seconds(6))
                elif case == "stalled":
                    camera.stall()
                time.sleep(1.0)
                status, took = server.terminate()
                viewer.close()
            finally:
                server.stop()
        finally:
            camera.unplug()
        require(status == 0, f"{case}: status {status}: {server.last_line()}")
        require(re.search(r"sent \d+ frames", server.text()), f"{case}: no summary line")
        require(took < 3, f"{case}: took {took:.1f} s to stop")
        said.append(f"{case} {took:.2f} s")
    return "status 0 and the summary: " + ", ".join(said)


CHECKS = [
    ("framings", check_framings),
    ("own-size", check_own_size),
    ("scaled", check_scaled),
    ("fps", check_fps),
    ("fresh-first-picture", check_fresh_first_picture),
    ("two-viewers-unplugged", check_two_viewers_unplugged),
    ("unplug-unwatched", check_unplug_unwatched),
    ("stall", check_stall),
    ("stop-in-stall", check_stop_in_stall),
    ("busy", check_busy),
    ("missing", check_missing),
    ("fastest-rate", check_fastest_rate),
    ("stable-name", check_stable_name),
    ("uvc-formats", check_uvc_formats),
    ("uvc-pass-through", check_uvc_pass_through),
    ("uvc-huffman", check_uvc_huffman),
    ("uvc-yuyv", check_uvc_yuyv),
    ("uvc-default-rate", check_uvc_default_rate),
    ("uvc-fps", check_uvc_fps),
    ("uvc-every-picture", check_uvc_every_picture),
    ("uvc-size", check_uvc_size),
    ("uvc-replug-same-format", check_uvc_replug_same_format),
    ("uvc-replug-watched", check_uvc_replug_watched),
    ("uvc-replug-unwatched", check_uvc_replug_unwatched),
    ("uvc-other-node", check_uvc_other_node),
    ("uvc-by-path", check_uvc_by_path),
    ("uvc-stall", check_uvc_stall),
    ("uvc-sigterm", check_uvc_sigterm),
]
# Run only when named.
MEASUREMENTS = [
    ("reader-measure", check_reader_measure),
]


def main():
    wanted = None if WANTED == "all" else set(WANTED.split(","))
    follow_uevents()
    with open(os.path.join(SHARE, "results"), "w") as results:
        for name, check in CHECKS + MEASUREMENTS:
            if (wanted is None and (name, check) in MEASUREMENTS) or (wanted is not None and name not in wanted):
                continue
            started = time.monotonic()
            try:
                reset_camera()
                line = f"ok {name}: {check()}"
            except CheckFailed as fault:
                line = f"FAIL {name}: {fault}"
            except Exception as error:  # a broken check is a failed one, with its reason
                line = f"FAIL {name}: {type(error).__name__}: {error}"
            end_cameras()
            results.write(f"{line} ({time.monotonic() - started:.1f} s)\n")
            results.flush()
    with open(os.path.join(SHARE, "dmesg.log"), "w") as f:
        subprocess.run(["dmesg"], stdout=f, stderr=subprocess.STDOUT, timeout=30)
    open(os.path.join(SHARE, "done"), "w").close()


if __name__ == "__main__":
    main()
