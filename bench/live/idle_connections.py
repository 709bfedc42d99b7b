#!/usr/bin/python3
"""Memory per idle tracked connection.

Starts nb-docdb-query capturing on lo for a local listener, then opens N idle TCP
connections to that listener (each sends one byte, a tiny MongoDB message or
nothing) and reads the agent's VmRSS / RssAnon from /proc before and after.
Needs root.

    /usr/bin/python3 bench/live/idle_connections.py [--agent PATH] [--counts 1000,4000]
        [--payload byte|msg|none] [--max-conn N] [--capture-mode sync|async|auto]
"""
import argparse
import socket
import struct
import sys
import threading
import time

import livebench

# OP_MSG {ping: 1, $db: "admin"}: a whole message the listener never answers, so the
# decoder keeps it as a pending request.
_PING_DOC = (b"\x10ping\x00\x01\x00\x00\x00" + b"\x02$db\x00\x06\x00\x00\x00admin\x00")
_PING_DOC = struct.pack("<i", len(_PING_DOC) + 5) + _PING_DOC + b"\x00"
_PING = (struct.pack("<iiii", 16 + 4 + 1 + len(_PING_DOC), 1, 0, 2013)  # header, OP_MSG
         + struct.pack("<IB", 0, 0) + _PING_DOC)  # flag bits, body section

PAYLOADS = {"byte": b"\x01", "msg": _PING, "none": b""}


class Listener:
    """Accepts and keeps every connection; never reads or writes."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4096)
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:  # closed
                return
            self.accepted.append(c)


def tracked(agent):
    v = agent.metric("agents.all.libpcap.lo.connections_tracked.count")
    return int(v) if v is not None else -1


def wait_tracked(agent, want, timeout=60):
    try:
        livebench.wait_until(lambda: tracked(agent) == want, timeout,
                             "%d tracked connections" % want)
        return True
    except AssertionError:
        return False


def settle(agent, seconds=4):
    """Waits until RSS stops moving (two equal samples a second apart), at most 20 s."""
    time.sleep(seconds)
    last = agent.rss()
    for _ in range(20):
        time.sleep(1)
        now = agent.rss()
        if now == last:
            return now
        last = now
    return last


def warm_capture_ring(port, megabytes):
    """Pushes enough bytes through the binding to touch every page of the capture
    buffer once, so that the ring's pages are resident before the baseline."""
    c = socket.create_connection(("127.0.0.1", port))
    chunk = b"\x00" * 65536
    for _ in range(megabytes * 16):
        c.sendall(chunk)
    c.close()


def measure(args, n):
    """One fresh agent: baseline, then n idle connections. Returns (bytes per
    connection by VmRSS, the same by RssAnon, all tracked)."""
    port = livebench.free_port()
    listener = Listener(port)
    # No probe: this listener never closes its side, and a probe's connection
    # would stay tracked.
    agent = livebench.Agent(args.agent, port, ["-max-conn=%d" % args.max_conn,
                                               "-capture-mode=" + args.capture_mode], probe=False)
    clients = []
    try:
        time.sleep(2)  # the capture starts; the warm-up below gets it going
        # The listener reads the warm-up connection so that its bytes flow at once.
        reader = threading.Thread(target=_drain_first, args=(listener,), daemon=True)
        reader.start()
        warm_capture_ring(port, 12)  # the agent's capture buffer is 8 MB by default
        reader.join(30)
        if not wait_tracked(agent, 0):
            print("warning: the warm-up connection is still tracked (%d)" % tracked(agent))
        before = settle(agent)
        st_before = agent.status()
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", port))
            if PAYLOADS[args.payload]:
                c.sendall(PAYLOADS[args.payload])
            clients.append(c)
        ok = wait_tracked(agent, min(n, args.max_conn))
        after = settle(agent)
        st_after = agent.status()
        per_conn = (after - before) * 1024.0 / n
        anon = (st_after["RssAnon"] - st_before["RssAnon"]) * 1024.0 / n
        print("N=%d payload=%s tracked=%d VmRSS %d -> %d KB: %.0f bytes/conn "
              "(RssAnon %d -> %d KB: %.0f bytes/conn) load %s"
              % (n, args.payload, tracked(agent), before, after, per_conn,
                 st_before["RssAnon"], st_after["RssAnon"], anon, livebench.loadavg()),
              flush=True)
        return per_conn, anon, ok
    finally:
        agent.close()
        for c in clients + listener.accepted:
            c.close()
        listener.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=livebench.DEFAULT_AGENT)
    ap.add_argument("--counts", default="1000,4000")
    ap.add_argument("--payload", choices=sorted(PAYLOADS), default="byte")
    ap.add_argument("--max-conn", type=int, default=4000)
    ap.add_argument("--capture-mode", choices=("sync", "async", "auto"), default="sync")
    args = ap.parse_args()
    livebench.need_root()
    counts = [int(n) for n in args.counts.split(",")]
    livebench.raise_fd_limit(2 * max(counts) + 1000)

    results = [measure(args, n) for n in counts]
    worst = max(r[0] for r in results)
    print("worst: %.0f bytes per idle tracked connection (target < 2048)" % worst)
    return 0 if all(r[2] for r in results) else 1


def _drain_first(listener):
    c = livebench.wait_until(lambda: listener.accepted, 30, "the warm-up connection")[0]
    while c.recv(1 << 20):
        pass


if __name__ == "__main__":
    sys.exit(main())
