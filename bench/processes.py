"""What the benchmark scripts share about the processes they run: a free
port, waiting for the server to listen without connecting to it, ending the
viewer's start-up pause, and waiting for a child with its CPU time."""

import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, udp=False, timeout=20):
    """Waits until a socket listens on (or, UDP, is bound to) port without
    connecting to it (a probe connection would be served as a viewer)."""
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


def end_startup_pause(deadline=20):
    """Waits for the window "Client" and presses a key in it: the viewer's
    start-up pause ends and it connects. Returns the time of the key;
    subprocess.TimeoutExpired when the window does not come."""
    subprocess.run(["xdotool", "search", "--sync", "--name", "^Client$", "windowfocus", "--sync", "key", "space"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=deadline)
    return time.monotonic()


def wait_child(process, timeout):
    """Waits for process with a deadline; returns (status, cpu seconds, peak kB)."""
    end = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
        if time.monotonic() > end:
            process.kill()
            raise RuntimeError(f"{process.args[0]} did not end within {timeout} s")
        time.sleep(0.005)
