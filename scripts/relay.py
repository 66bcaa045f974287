#!/usr/bin/env python3
"""A relay between the companion server and the viewer that shapes the link.

scripts/network.sh puts it between QuillvaneSrv and QuillvaneCli for what
the kernel's loss rule cannot do here (this kernel has no netem qdisc):
delay, jitter, rate limit and outage on TCP; delay, drop, duplication and
reordering of whole datagrams on UDP. Standard library only; every address
is 127.0.0.1.

  relay.py tcp --listen P --upstream Q [--delay MS] [--jitter MS]
               [--rate MBIT] [--outage-start S --outage-length S]
  relay.py udp --listen P --upstream Q [--delay MS] [--jitter MS]
               [--drop PCT] [--duplicate PCT] [--reorder PCT]

--listen 0 picks a free port. Once ready it prints "relay on tcp|udp
127.0.0.1:PORT" on standard error, and on SIGINT or SIGTERM a summary of
what it did.

TCP: every chunk read is held for the delay (plus or minus the jitter, drawn
per chunk) but never overtakes the one before, so the byte stream keeps its
order as TCP's does. A token bucket (one chunk deep) holds the rate, and
during an outage nothing is forwarded either way; what the relay holds is
bounded, so a slow link pushes back on the server as a real one does.

UDP: the viewer's datagrams (its greetings) go to the server as they come;
the server's datagrams go to the last viewer that sent one, each dropped,
duplicated or held back behind the next one (reordered) at the percentages
given, after the delay (with jitter: a datagram may overtake another).
"""

import argparse
import heapq
import random
import signal
import socket
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
CHUNK = 65536
HELD_LIMIT = 8 * 1024 * 1024  # bytes one TCP direction holds at most
SOCKET_BUFFER = 16 * 1024 * 1024

stopping = threading.Event()
counts = {"chunks": 0, "bytes": 0, "dropped": 0, "duplicated": 0, "reordered": 0}
counts_lock = threading.Lock()


def count(key, n=1):
    with counts_lock:
        counts[key] += n


def drawn_delay(args):
    """Seconds to hold the next chunk or datagram: the delay +- the jitter."""
    d = args.delay + random.uniform(-args.jitter, args.jitter)
    return max(0.0, d) / 1000.0


# ---------------------------------------------------------------------------
# TCP


class TokenBucket:
    """Holds a byte rate; unlimited when rate is 0."""

    def __init__(self, mbit):
        self.rate = mbit * 1e6 / 8.0
        self.tokens = 0.0
        self.last = time.monotonic()

    def take(self, n):
        if self.rate <= 0:
            return
        now = time.monotonic()
        # At most one chunk's worth saved up, so a quiet spell buys no burst.
        self.tokens = min(self.tokens + (now - self.last) * self.rate, CHUNK)
        self.last = now
        self.tokens -= n
        if self.tokens < 0:
            time.sleep(-self.tokens / self.rate)


class Outage:
    """The span, from the relay's start, in which nothing is forwarded."""

    def __init__(self, start, length):
        self.start = time.monotonic() + start
        self.end = self.start + length if length > 0 else self.start

    def wait_out(self):
        now = time.monotonic()
        if self.start <= now < self.end:
            time.sleep(self.end - now)


class Direction:
    """One way of a TCP connection: a reader that stamps chunks with the time
    they are due, and a writer that sends them then, through the bucket."""

    def __init__(self, source, sink, args, outage, closed):
        self.source, self.sink, self.args = source, sink, args
        self.outage, self.closed = outage, closed
        self.bucket = TokenBucket(args.rate)
        self.queue = []
        self.held = 0
        self.last_due = 0.0
        self.cond = threading.Condition()
        self.eof = False

    def read(self):
        try:
            while not self.closed.is_set():
                data = self.source.recv(CHUNK)
                with self.cond:
                    if not data:
                        break
                    while self.held >= HELD_LIMIT and not self.closed.is_set():
                        self.cond.wait(0.2)
                    due = max(time.monotonic() + drawn_delay(self.args), self.last_due)
                    self.last_due = due
                    self.queue.append((due, data))
                    self.held += len(data)
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue and not self.eof and not self.closed.is_set():
                        self.cond.wait(0.2)
                    if self.closed.is_set() or not self.queue:
                        break
                    due, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.outage.wait_out()
                self.bucket.take(len(data))
                self.sink.sendall(data)
                count("chunks")
                count("bytes", len(data))
                with self.cond:
                    self.queue.pop(0)
                    self.held -= len(data)
                    self.cond.notify_all()
            # The source closed and all it sent is through: pass the close on.
            self.sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.closed.set()


def serve_tcp_connection(client, args, outage):
    try:
        upstream = socket.create_connection((LOOPBACK, args.upstream))
    except OSError:
        client.close()
        return
    closed = threading.Event()
    threads = []
    for source, sink in ((client, upstream), (upstream, client)):
        d = Direction(source, sink, args, outage, closed)
        threads += [threading.Thread(target=d.read, daemon=True), threading.Thread(target=d.write, daemon=True)]
    for t in threads:
        t.start()
    for t in threads[1::2]:
        t.join()
    for s in (client, upstream):
        try:
            s.close()
        except OSError:
            pass


def run_tcp(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, args.listen))
    listener.listen(4)
    listener.settimeout(0.2)
    outage = Outage(args.outage_start, args.outage_length)
    announce("tcp", listener)
    while not stopping.is_set():
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_tcp_connection, args=(client, args, outage), daemon=True).start()


# ---------------------------------------------------------------------------
# UDP


class Scheduler:
    """Sends datagrams at their due time, in due-time order."""

    def __init__(self, sock):
        self.sock = sock
        self.heap = []
        self.sequence = 0
        self.cond = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def put(self, due, data, to):
        with self.cond:
            heapq.heappush(self.heap, (due, self.sequence, data, to))
            self.sequence += 1
            self.cond.notify()

    def run(self):
        while True:
            with self.cond:
                while not self.heap:
                    self.cond.wait()
                due, _, data, to = self.heap[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                heapq.heappop(self.heap)
            try:
                self.sock.sendto(data, to)
            except OSError:
                pass


def big_buffers(sock):
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
        except OSError:
            pass


def run_udp(args):
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the viewer's side
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the server's side
    big_buffers(front)
    big_buffers(back)
    front.bind((LOOPBACK, args.listen))
    back.connect((LOOPBACK, args.upstream))
    viewer = [None]

    def greetings():
        while True:
            data, sender = front.recvfrom(65536)
            viewer[0] = sender
            try:
                back.send(data)
            except OSError:
                pass

    threading.Thread(target=greetings, daemon=True).start()
    announce("udp", front)
    scheduler = Scheduler(front) if args.delay > 0 or args.jitter > 0 else None
    held = None  # the datagram kept back to follow the next one
    while True:
        try:
            data = back.recv(65536)
        except ConnectionRefusedError:
            continue  # the server was not there yet, or restarted
        to = viewer[0]
        if to is None:
            continue
        count("chunks")
        count("bytes", len(data))
        if random.uniform(0, 100) < args.drop:
            count("dropped")
            continue
        copies = [data]
        if random.uniform(0, 100) < args.duplicate:
            copies.append(data)
            count("duplicated")
        if held is None and random.uniform(0, 100) < args.reorder:
            held = copies
            count("reordered")
            continue
        if held is not None:
            copies += held
            held = None
        for d in copies:
            if scheduler:
                scheduler.put(time.monotonic() + drawn_delay(args), d, to)
            else:
                front.sendto(d, to)


# ---------------------------------------------------------------------------


def announce(kind, sock):
    port = sock.getsockname()[1]
    print(f"relay on {kind} {LOOPBACK}:{port}", file=sys.stderr, flush=True)


def on_stop(signum, frame):
    with counts_lock:
        c = dict(counts)
    print(
        f"relay: {c['chunks']} chunks, {c['bytes']} bytes forwarded to the viewer's side and back; "
        f"{c['dropped']} dropped, {c['duplicated']} duplicated, {c['reordered']} reordered",
        file=sys.stderr,
        flush=True,
    )
    sys.exit(0)


def main():
    parser = argparse.ArgumentParser(description="Link-shaping relay on 127.0.0.1 (see the file's head).")
    parser.add_argument("mode", choices=["tcp", "udp"])
    parser.add_argument("--listen", type=int, required=True, help="port the viewer connects to (0: any)")
    parser.add_argument("--upstream", type=int, required=True, help="the server's port")
    parser.add_argument("--delay", type=float, default=0.0, help="ms each chunk or datagram is held")
    parser.add_argument("--jitter", type=float, default=0.0, help="ms the delay varies either way")
    parser.add_argument("--rate", type=float, default=0.0, help="TCP: Mbit/s each way, 0 unlimited")
    parser.add_argument("--outage-start", type=float, default=0.0, help="TCP: s from the start")
    parser.add_argument("--outage-length", type=float, default=0.0, help="TCP: s nothing is forwarded")
    parser.add_argument("--drop", type=float, default=0.0, help="UDP: percent of datagrams lost")
    parser.add_argument("--duplicate", type=float, default=0.0, help="UDP: percent sent twice")
    parser.add_argument("--reorder", type=float, default=0.0, help="UDP: percent held behind the next")
    parser.add_argument("--seed", type=int, default=None, help="random seed, for a repeatable run")
    args = parser.parse_args()
    random.seed(args.seed)
    signal.signal(signal.SIGINT, on_stop)
    signal.signal(signal.SIGTERM, on_stop)
    if args.mode == "tcp":
        run_tcp(args)
    else:
        run_udp(args)


if __name__ == "__main__":
    main()
