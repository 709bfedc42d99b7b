#!/usr/bin/python3
"""Agent memory over a long replay loop.

A generated capture of MongoDB traffic (bench/capture_gen: hundreds of
connections, finds, inserts, updates, deletes, aggregations, getMores, snappy and
zlib compression, messages over several segments) is fed again and again, paced
to --rate frames per second, through a FIFO that nb-docdb-query reads as its
-dump-file, for --duration seconds (whole loops). Each loop gets fresh timestamps
and its own client addresses (10.N.x.y), so every loop opens new connections and
the ones a loop leaves open stay in the table until they are evicted. The
agent's VmRSS is sampled every --interval seconds; the series with its start, end
and maximum is printed, and the operations the agent counted in its per-digest
metrics are compared with the operations fed.

    /usr/bin/python3 bench/live/replay_loop.py [--duration 600] [--rate 10000]
        [--ops 20000] [--interval 10] [--build DIR]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

import livebench

SERVER = bytes([10, 0, 0, 5])
BINDING = "10.0.0.5:27017"


def read_capture(path):
    """(header bytes, nanosecond scale of the fraction, [(ts_ns, record bytes)])."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        sys.exit("%s: not a little-endian pcap file" % path)
    frac_ns = 1 if magic == 0xA1B23C4D else 1000
    records, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack_from("<IIII", data, off)
        records.append((sec * 1_000_000_000 + frac * frac_ns, data[off + 16:off + 16 + incl],
                        data[off + 8:off + 16]))
        off += 16 + incl
    return data[:24], frac_ns, records


def client_byte(frame):
    """Offset of the second byte of the client's IPv4 address in an Ethernet frame."""
    if frame[12:14] != b"\x08\x00":
        return None
    return 31 if frame[26:30] == SERVER else 27


class Feeder:
    """Writes the capture into the FIFO loop after loop, paced, until told to stop at
    the end of a loop."""

    def __init__(self, fifo, capture, rate):
        self.fifo, self.rate = fifo, rate
        self.header, self.frac_ns, self.records = read_capture(capture)
        self.offsets = [client_byte(r[1]) for r in self.records]
        self.loops = 0
        self.frames = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        first_ts = self.records[0][0]
        last_ts = 0
        with open(self.fifo, "wb", buffering=1 << 20) as out:
            out.write(self.header)
            start = time.monotonic()
            while not self.stop.is_set():
                shift = max(time.time_ns(), last_ts + 1_000_000) - first_ts
                net = 1 + self.loops % 250
                for i, ((ts, frame, lens), at) in enumerate(zip(self.records, self.offsets)):
                    ts += shift
                    last_ts = ts
                    if at is not None:
                        frame = bytearray(frame)
                        frame[at] = net
                    out.write(struct.pack("<II", ts // 1_000_000_000,
                                          ts % 1_000_000_000 // self.frac_ns) + lens)
                    out.write(frame)
                    self.frames += 1
                    if i % 500 == 499:
                        out.flush()
                        ahead = self.frames / self.rate - (time.monotonic() - start)
                        if ahead > 0:
                            time.sleep(ahead)
                out.flush()
                self.loops += 1
            # Events of the last second are only reported on the next tick: hold the
            # FIFO open a little before its end ends the agent's capture.
            time.sleep(3)
        # Closing the FIFO ends the agent's capture.


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=livebench.default_build())
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--rate", type=float, default=10000, help="frames per second")
    ap.add_argument("--ops", type=int, default=20000, help="operations in the capture")
    ap.add_argument("--interval", type=float, default=10)
    args = ap.parse_args()
    agent_bin = os.path.join(args.build, "app", "nb-docdb-query")
    gen = os.path.join(args.build, "bench", "capture_gen")
    for path in (agent_bin, gen):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s (build nb-docdb-query and capture_gen)" % path)

    work = tempfile.mkdtemp(prefix="nb-live-replay-")
    capture = os.path.join(work, "capture.pcap")
    counts_file = os.path.join(work, "counts.json")
    subprocess.run([gen, "--out", capture, "--counts", counts_file, "--ops", str(args.ops)],
                   check=True, stderr=subprocess.DEVNULL)
    counts = json.load(open(counts_file))
    fifo = os.path.join(work, "replay.pcap")
    os.mkfifo(fifo)
    feeder = Feeder(fifo, capture, args.rate)
    print("capture: %d frames, %d operations, %d connections; fed at %.0f frames/s"
          % (counts["frames"], counts["ops"], counts["connections"], args.rate), flush=True)
    agent = livebench.Agent(agent_bin, extra=["-block-fanout"],
                            source=["-binding=" + BINDING, "-dump-file=" + fifo],
                            ready=r"sniffer agent for file")
    series = []
    try:
        start = time.time()
        while True:
            t = time.time() - start
            series.append((t, agent.rss()))
            print("t=%4.0fs VmRSS=%d KB loops=%d frames=%d tracked=%s load %s"
                  % (t, series[-1][1], feeder.loops, feeder.frames,
                     agent.metric("agents.nb_docdb_query.connections.tracked.count"),
                     livebench.loadavg()), flush=True)
            if t >= args.duration:
                break
            time.sleep(args.interval)
        feeder.stop.set()
        feeder.thread.join()
        status = agent.proc.wait(60)  # the end of the FIFO ends the agent
        # Ended: what it sent is queued at the stand-in.
        livebench.wait_until(agent.peers.aggr.drained, 10, "the last metric lines")
        counted = livebench.sum_digest_counts(agent.metric_lines())
    finally:
        agent.close()
        os.unlink(fifo)
        os.unlink(capture)
    fed = feeder.loops * counts["ops"]
    rss = [r for _, r in series]
    warm = [r for t, r in series if t >= 60] or rss
    print("fed %d loops (%d frames, %d operations) in %.0f s; agent exit status %d"
          % (feeder.loops, feeder.frames, fed, series[-1][0], status))
    print("operations counted in per-digest metrics: %d of %d%s"
          % (counted, fed, "" if counted == fed else "  <-- MISMATCH"))
    print("VmRSS KB: start %d, end %d, max %d; after the first minute: min %d, max %d, end %d"
          % (rss[0], rss[-1], max(rss), min(warm), max(warm), warm[-1]))
    return 0 if counted == fed and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
