#!/usr/bin/python3
"""The service that follows a USB camera, checked with systemd and udev for
real, inside the camera VM booted with systemd as its first process
(scripts/camera-vm.sh --systemd):

    service_checks.py SHARE CHECKS

udev (70-quillvane-server.rules, after udev's own 60-persistent-v4l.rules)
starts quillvane-server@Quillvane_Test_Camera_QV0001.service for the
project's USB camera, whose settings file the VM holds (port 27255); the
unit is bound to the camera's device. One line per check in SHARE/results,
as checks.py writes them, whose camera and viewer this uses.
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402  (its SHARE and CHECKS come from sys.argv)
from checks import Camera, CheckFailed, Viewer, require, seconds  # noqa: E402

SHARE = sys.argv[1]
UNIT = "quillvane-server@Quillvane_Test_Camera_QV0001.service"
PORT = 27255


def state(unit=UNIT):
    return subprocess.run(["systemctl", "is-active", unit], capture_output=True, text=True, timeout=30).stdout.strip()


def wait_state(wanted, limit, unit=UNIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if state(unit) == wanted:
            return True
        time.sleep(0.2)
    return state(unit) == wanted


def journal(unit=UNIT):
    return subprocess.run(["journalctl", "-u", unit, "-o", "cat", "--no-pager"], capture_output=True, text=True,
                          timeout=30).stdout


def watch(what, port=PORT, unit=UNIT):
    """A viewer on the unit's port gets the camera's own pictures."""
    end = time.monotonic() + seconds(20)
    while True:
        try:
            viewer = Viewer(port)
            break
        except OSError:
            require(time.monotonic() < end, f"{what}: nothing listens on port {port}; {journal(unit)[-300:]}")
            time.sleep(0.2)
    require(viewer.wait_frames(10, seconds(15)), f"{what}: {viewer.count()} frames ({viewer.ended})")
    viewer.close()
    numbers = checks.numbers_of(viewer, (640, 480))
    require(None not in numbers, f"{what}: pictures that are not the camera's")
    return len(numbers)


def server_identity():
    pid = subprocess.run(["systemctl", "show", "-p", "MainPID", "--value", UNIT], capture_output=True, text=True,
                         timeout=30).stdout.strip()
    status = open(f"/proc/{pid}/status").read()
    uid = re.search(r"^Uid:\s+(\d+)", status, re.M).group(1)
    groups = re.search(r"^Groups:\s*(.*)$", status, re.M).group(1).split()
    video = subprocess.run(["getent", "group", "video"], capture_output=True, text=True).stdout.split(":")[2]
    return uid, video in groups


def check_unit_at_boot():
    """A camera plugged in before boot: its server started by udev's pass
    over the devices there, opening the camera as a user of its own with
    the video group, through DeviceAllow."""
    require(wait_state("active", seconds(60)), f"{UNIT} is {state()}; {journal()[-300:]}")
    frames = watch("at boot")
    uid, in_video = server_identity()
    require(uid != "0" and in_video, f"the server runs as uid {uid}, video group: {in_video}")
    return f"{UNIT} active, {frames} of the camera's pictures served, uid {uid} with the video group"


def check_unit_unplug():
    """The camera unplugged: the unit stops."""
    pid = int(open(os.path.join(SHARE, "boot-camera.pid")).read())
    os.kill(pid, signal.SIGTERM)
    gone = time.monotonic()
    require(wait_state("inactive", seconds(15)), f"{UNIT} is {state()} after the unplug")
    return f"stopped {time.monotonic() - gone:.1f} s after the unplug"


def check_unit_hotplug():
    """A camera plugged in after boot: the unit starts, serves it, and stops
    when it goes again."""
    camera = Camera("unit-hotplug")
    try:
        require(wait_state("active", seconds(30)), f"{UNIT} is {state()} after the camera came; {journal()[-300:]}")
        started = time.monotonic() - camera.plugged_at
        frames = watch("plugged in")
    finally:
        camera.unplug()
    require(wait_state("inactive", seconds(15)), f"{UNIT} is {state()} after the unplug")
    return f"started {started:.1f} s after the camera came, {frames} pictures served, stopped when it went"


def check_single_service():
    """The single-camera service still serves the camera its settings name
    (here by its by-id name), a camera without settings of its own getting
    no server of the template."""
    settings = "/etc/default/quillvane-server@Quillvane_Test_Camera_QV0001"
    os.rename(settings, settings + ".away")
    try:
        camera = Camera("single-service")
        try:
            time.sleep(1.0)
            require(state() != "active", f"{UNIT} started for a camera without its settings")
            subprocess.run(["systemctl", "start", "quillvane-server.service"], timeout=60)
            require(wait_state("active", seconds(30), "quillvane-server.service"),
                    f"quillvane-server is {state('quillvane-server.service')}")
            frames = watch("single service", 27254, "quillvane-server.service")
        finally:
            subprocess.run(["systemctl", "stop", "quillvane-server.service"], timeout=60)
            camera.unplug()
    finally:
        os.rename(settings + ".away", settings)
    return f"quillvane-server served {frames} of the camera's pictures; no template instance without settings"


CHECKS = [
    ("unit-at-boot", check_unit_at_boot),
    ("unit-unplug", check_unit_unplug),
    ("unit-hotplug", check_unit_hotplug),
    ("single-service", check_single_service),
]


def main():
    if not os.path.ismount("/dev/gadget"):
        os.makedirs("/dev/gadget", exist_ok=True)
        subprocess.run(["mount", "-t", "gadgetfs", "gadgetfs", "/dev/gadget"], check=False)
    with open(os.path.join(SHARE, "results"), "w") as results:
        for name, check in CHECKS:
            started = time.monotonic()
            try:
                line = f"ok {name}: {check()}"
            except CheckFailed as fault:
                line = f"FAIL {name}: {fault}"
            except Exception as error:  # a broken check is a failed one, with its reason
                line = f"FAIL {name}: {type(error).__name__}: {error}"
            checks.end_cameras()
            results.write(f"{line} ({time.monotonic() - started:.1f} s)\n")
            results.flush()
    with open(os.path.join(SHARE, "journal.log"), "w") as f:
        subprocess.run(["journalctl", "-b", "--no-pager"], stdout=f, stderr=subprocess.STDOUT, timeout=60)
    open(os.path.join(SHARE, "done"), "w").close()


if __name__ == "__main__":
    main()
