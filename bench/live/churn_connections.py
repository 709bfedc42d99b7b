#!/usr/bin/python3
"""Agent memory while connections churn.

nb-docdb-query captures on lo for a local listener while this script keeps
--concurrent connections open and replaces them continuously: the oldest is
closed (three in four with FIN, one in four with RST) and a new one opened,
which sends nothing, one byte or a whole MongoDB request that is never answered.
The agent's VmRSS is sampled every --interval seconds; the series and its
start, end and maximum are printed. Needs root.

    /usr/bin/python3 bench/live/churn_connections.py [--duration 300] [--concurrent 4000]
        [--max-conn 4000] [--interval 10] [--capture-mode sync|async|auto]
"""
import argparse
import collections
import random
import selectors
import socket
import struct
import sys
import threading
import time

import livebench
from idle_connections import PAYLOADS


class ClosingListener:
    """Accepts connections, reads and discards what they send and closes its side
    when the client has gone, so that server sockets do not pile up."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ)
        self.stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop:
            for key, _ in self.sel.select(0.2):
                if key.fileobj is self.sock:
                    try:
                        c, _ = self.sock.accept()
                    except BlockingIOError:
                        continue
                    c.setblocking(False)
                    self.sel.register(c, selectors.EVENT_READ)
                    continue
                c = key.fileobj
                try:
                    data = c.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(c)
                    c.close()

    def close(self):
        self.stop = True
        self.thread.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def open_one(port, rng):
    c = socket.create_connection(("127.0.0.1", port))
    payload = PAYLOADS[rng.choice(("none", "byte", "msg"))]
    if payload:
        c.sendall(payload)
    return c


def close_one(c, rng):
    if rng.random() < 0.25:  # RST instead of FIN
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=livebench.DEFAULT_AGENT)
    ap.add_argument("--duration", type=float, default=300)
    ap.add_argument("--concurrent", type=int, default=4000)
    ap.add_argument("--max-conn", type=int, default=4000)
    ap.add_argument("--capture-mode", choices=("sync", "async", "auto"), default="sync")
    ap.add_argument("--interval", type=float, default=10)
    args = ap.parse_args()
    livebench.need_root()
    livebench.raise_fd_limit(2 * args.concurrent + 1000)
    rng = random.Random(1)
    port = livebench.free_port()
    listener = ClosingListener(port)
    agent = livebench.Agent(args.agent, port, ["-max-conn=%d" % args.max_conn,
                                               "-capture-mode=" + args.capture_mode])
    open_conns = collections.deque()
    series = []
    opened = 0
    try:
        start = time.time()
        next_sample = start
        while True:
            now = time.time()
            if now >= next_sample:
                series.append((now - start, agent.rss(), opened,
                               agent.metric("agents.all.libpcap.lo.connections_tracked.count")))
                print("t=%4.0fs VmRSS=%d KB opened=%d tracked=%s load %s"
                      % (series[-1][0], series[-1][1], opened, series[-1][3],
                         livebench.loadavg()), flush=True)
                next_sample += args.interval
                if now - start >= args.duration:
                    break
            for _ in range(50):
                if len(open_conns) >= args.concurrent:
                    close_one(open_conns.popleft(), rng)
                open_conns.append(open_one(port, rng))
                opened += 1
        drops = agent.metric("agents.all.libpcap.lo.packets_dropped.tput")
        lru = agent.metric("agents.nb_docdb_query.connections.close.lru.tput")
    finally:
        for c in open_conns:
            c.close()
        agent.close()
        listener.close()
    rss = [s[1] for s in series]
    warm = [s[1] for s in series if s[0] >= 60] or rss
    print("connections opened: %d in %.0f s (%.0f/s), %d open at a time, max-conn %d, "
          "evicted (close.lru) %s, libpcap drops %s"
          % (opened, series[-1][0], opened / max(series[-1][0], 1), args.concurrent,
             args.max_conn, lru, drops))
    print("VmRSS KB: start %d, end %d, max %d; after the first minute: min %d, max %d, end %d"
          % (rss[0], rss[-1], max(rss), min(warm), max(warm), warm[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
