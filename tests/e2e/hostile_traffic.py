"""Hostile traffic end to end: capture files built at test time (hostile_pcap.py)
run through nb-docdb-digest and through the agent (with local stand-ins for the
aggregator and the API). Every run must end by itself with status 0, keep its
peak memory bounded, and show what it skipped in its connection events, query
events and metric lines.

    /usr/bin/python3 hostile_traffic.py AGENT DIGEST CHILD_RUSAGE [--connections N] [CASE...]

--connections sets the size of the connection-churn case (default 12000; the
full soak is 100000). Each case prints the counters it checked and the peak
resident memory of every run.
"""
import collections
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Peers, agent_args  # noqa: E402
from hostile_pcap import (OP_MSG, SERVER, Capture, Conn, bson, find, message,  # noqa: E402
                          ok_reply, op_msg)

AGENT, DIGEST, LAUNCHER = sys.argv[1:4]
BINDING = "%s:%d" % SERVER
PREFIX = "agents.nb_docdb_query."
MIB16 = 16 * 1024 * 1024


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run_child(args, stdout, stderr, timeout):
    """Runs a program to its end; returns (status, peak RSS in MiB). The program runs
    under the child_rusage launcher, whose report holds the program's own peak: the
    rusage of a child forked from this interpreter would also count the interpreter's
    peak, which holds the captures being built, and polling the child's memory map
    misses a program that ends between two looks."""
    fd, report = tempfile.mkstemp(prefix="nb-hostile-rusage-")
    os.close(fd)
    try:
        proc = subprocess.Popen([LAUNCHER, report, *args], stdout=stdout, stderr=stderr,
                                start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
            raise AssertionError("%s did not end within %ds" % (args[0], timeout))
        with open(report) as f:
            fields = f.read().split()
        used = dict(zip(fields[0::2], fields[1::2]))
        return int(used["status"]), int(used["maxrss_kb"]) / 1024.0
    finally:
        os.unlink(report)


class Case:
    """One case's temporary directory, its runs and what they reported."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="nb-hostile-")
        self.report = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def digest(self, mode, pcap, *extra, timeout=120):
        """nb-docdb-digest MODE over the capture: its JSON lines."""
        out = self.path("digest.out")
        with open(out, "w") as o, open(self.path("digest.err"), "w") as e:
            status, rss = run_child([DIGEST, mode, "--binding", BINDING, *extra, pcap], o, e,
                                    timeout)
        with open(self.path("digest.err"), errors="replace") as e:
            self.digest_log = e.read()
        check(status == 0, "nb-docdb-digest %s ended with %d: %s" % (mode, status,
                                                                    self.digest_log))
        self.report.append("nb-docdb-digest %s %s: peak RSS %.1f MiB" % (mode, " ".join(extra),
                                                                         rss))
        with open(out) as f:
            return [json.loads(line) for line in f], rss

    def events(self, pcap, *extra):
        return self.digest("events", pcap, *extra)

    def baseline_rss(self):
        """nb-docdb-digest's peak RSS over a single exchange: what bounds are relative to
        (a sanitizer build starts much higher)."""
        cap = Capture()
        Conn(cap, client(0)).open().send(find(1)).reply(ok_reply(1)).close()
        rss = self.events(cap.save(self.path("baseline.pcap")))[1]
        self.report[-1] += " (baseline: one exchange)"
        return rss

    def connection_events(self, pcap, *extra):
        lines, rss = self.digest("flows", pcap, *extra)
        return collections.Counter(l["event"] for l in lines if l["kind"] == "event"), rss

    def agent(self, pcap, *extra, timeout=120):
        """The agent over the capture file: (metric totals by name, API requests, log, rss)."""
        peers = Peers()
        args = agent_args(AGENT, peers, self.dir,
                          ["-binding=" + BINDING, "-dump-file=" + pcap, *extra])
        try:
            with open(self.path("agent.err"), "w") as e:
                status, rss = run_child(args, subprocess.DEVNULL, e, timeout)
            with open(self.path("agent.err"), errors="replace") as e:
                log = e.read()
            check(status == 0, "agent ended with %d:\n%s" % (status, log[-3000:]))
            check("exiting main" in log, "agent did not end in order:\n" + log[-3000:])
            peers.aggr.wait_all_sent(log)
            lines, requests = peers.aggr.snapshot(), peers.api.snapshot()
        finally:
            peers.close()
        metrics = {}
        for line in lines:
            _, name, value, _ = line.split(" ")
            metrics[name] = float(value)  # running totals: the last one counts
        self.report.append("agent %s: peak RSS %.1f MiB" % (" ".join(extra), rss))
        return metrics, requests, log, rss

    def counters(self, metrics, *names):
        got = {n: int(metrics.get(PREFIX + n, 0)) for n in names}
        self.report.append("agent counters: " + ", ".join("%s=%d" % kv for kv in got.items()))
        return got

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def client(k):
    return ("10.%d.%d.%d" % (1 + k // 65536, k // 256 % 256, k % 256), 20000 + k % 40000)


def random_bytes(rnd, n):
    return bytes(rnd.randrange(256) for _ in range(n))


def case_garbage(c):
    """Random frames and random bytes both ways on the database port; the connection
    recovers at the first request after a reply."""
    rnd = random.Random(7)
    cap = Capture()
    for _ in range(300):
        cap.add(random_bytes(rnd, rnd.randrange(1, 200)))
    a = Conn(cap, client(1)).open()
    a.send(b"\x00" * 3 + random_bytes(rnd, 6000)).reply(random_bytes(rnd, 3000))
    a.send(find(3)).reply(ok_reply(3)).close()
    b = Conn(cap, client(2)).open()
    b.send(struct.pack("<i", 0x7FFFFFF0) + random_bytes(rnd, 2000)).close()
    pcap = cap.save(c.path("garbage.pcap"))

    events, _ = c.events(pcap)
    check([e["request_id"] for e in events] == [3], "events: %r" % events)
    check(events[0]["digest"] == "users.find(filter:{age:?})", "digest: %r" % events[0])
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput", "connections.open.syn.tput",
                     "connections.close.fin.tput")
    check(got == {"queries.tput": 1, "connections.open.syn.tput": 2,
                  "connections.close.fin.tput": 2}, "counters: %r" % got)


def case_tls_http(c):
    """TLS (a ClientHello, application data) and HTTP spoken to the database port."""
    rnd = random.Random(8)
    cap = Capture()
    Conn(cap, client(1)).open().send(bytes([22, 3, 1, 0, 200, 1]) + random_bytes(rnd, 200)) \
        .reply(bytes([22, 3, 3, 0, 90, 2]) + random_bytes(rnd, 90)).close()
    Conn(cap, client(2)).open().send(bytes([23, 3, 3, 1, 0]) + random_bytes(rnd, 256)) \
        .reply(random_bytes(rnd, 100)).close()
    Conn(cap, client(3)).open().send(b"GET / HTTP/1.1\r\nHost: db\r\nAccept: */*\r\n\r\n") \
        .reply(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") \
        .send(find(4)).reply(ok_reply(4)).close()
    pcap = cap.save(c.path("tls_http.pcap"))

    events, _ = c.events(pcap)
    check(len(events) == 1, "events: %r" % events)
    e = events[0]
    check(e["error"] == "HTTP_TO_NATIVE_PORT" and
          e["digest"] == "http detected in native driver port" and
          e["text"] == "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: db\n"
                       "Accept: */*", "HTTP event: %r" % e)
    metrics, requests, _, _ = c.agent(pcap)
    got = c.counters(metrics, "connections.encrypted.tput", "queries.tput")
    check(got == {"connections.encrypted.tput": 2, "queries.tput": 1}, "counters: %r" % got)
    uploaded = [q["digest"] for m, p, body, _ in requests
                if m == "PUT" and p.endswith("/queries") for q in json.loads(body)]
    check(uploaded == ["http detected in native driver port"], "digests: %r" % uploaded)


def case_snaplen(c):
    """Frames cut by a 256-byte snapshot length are never half decoded: the exchange
    they carried is lost, the others on either side are not."""
    cap = Capture(snaplen=256)
    Conn(cap, client(1)).open().send(find(1)).reply(ok_reply(1)).close()
    big = op_msg(2, bson([("insert", "users"), ("documents", {"0": {"blob": "x" * 3000}}),
                          ("$db", "shop")]))
    Conn(cap, client(2)).open().send(big).reply(ok_reply(2)).send(find(3)).reply(ok_reply(3)) \
        .close()
    pcap = cap.save(c.path("snaplen.pcap"))

    events, _ = c.events(pcap)
    check(sorted(e["request_id"] for e in events) == [1, 3], "events: %r" % events)
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput")
    check(got["queries.tput"] == 2, "counters: %r" % got)


def case_truncated_file(c):
    """A capture file that ends in the middle of a record (its header, then its data)."""
    cap = Capture()
    a = Conn(cap, client(1)).open()
    for i in range(1, 21):
        a.send(find(i)).reply(ok_reply(i))
    for cut, what in ((8, "16 header bytes, only got 8"), (40, "88 captured bytes, only got 24")):
        pcap = cap.save(c.path("truncated%d.pcap" % cut), cut_last_record_at=cut)
        events, _ = c.events(pcap)
        check(sorted(e["request_id"] for e in events) == list(range(1, 21)),
              "cut at %d: events %r" % (cut, [e["request_id"] for e in events]))
        warning = "pcap_loop failure: truncated dump file; tried to read " + what
        check(warning in c.digest_log, "cut at %d: %r" % (cut, c.digest_log))
        # The last reply never arrived whole: its request goes out without one.
        check(events[-1]["duration_ns"] == 0, "cut at %d: last event %r" % (cut, events[-1]))
        metrics, _, log, _ = c.agent(pcap)
        check(warning in log, "cut at %d: agent log %r" % (cut, log[-2000:]))
        got = c.counters(metrics, "queries.tput")
        check(got["queries.tput"] == 20, "cut at %d: counters %r" % (cut, got))


def case_connection_churn(c, n):
    """n connections through a 4000-connection table: a quarter end with FIN, the rest
    stay open and are evicted least recently used first."""
    cap = Capture()
    for k in range(n):
        conn = Conn(cap, client(k)).open()
        conn.send(find(k + 1)).reply(ok_reply(k + 1))
        if k % 4 == 0:
            conn.close()
    pcap = cap.save(c.path("churn.pcap"))
    del cap
    fins = (n + 3) // 4
    want = {"open.syn": n, "close.fin": fins, "close.lru": n - fins - 4000}
    seen, rss = c.connection_events(pcap, "--max-conn", "4000")
    check(dict(seen) == want, "connection events %r, want %r" % (dict(seen), want))
    check(rss < c.baseline_rss() + 48, "peak RSS %.1f MiB" % rss)
    c.report.append("nb-docdb-digest flows: %r" % dict(seen))
    # Async connections (one strand each) are evicted and drained the same way.
    events, _ = c.events(pcap, "--max-conn", "4000", "--capture-mode", "async")
    check(len(events) == n, "async: %d events" % len(events))
    metrics, _, _, _ = c.agent(pcap, "-max-conn=4000")
    got = c.counters(metrics, "connections.open.syn.tput", "connections.close.fin.tput",
                     "connections.close.lru.tput", "queries.tput")
    check(got == {"connections.open.syn.tput": n, "connections.close.fin.tput": fins,
                  "connections.close.lru.tput": n - fins - 4000, "queries.tput": n},
          "counters: %r" % got)


def case_pipelining(c):
    """1,000 requests before any reply. At most 32 wait for a reply: the older ones go
    out without one; the first reply then answers nothing pending, which marks the
    connection corrupted until the next request."""
    cap = Capture()
    a = Conn(cap, client(1)).open()
    a.send(b"".join(find(i) for i in range(1, 1001)))
    a.reply(b"".join(ok_reply(i) for i in range(1, 1001)))
    a.send(find(5000)).reply(ok_reply(5000)).close()
    pcap = cap.save(c.path("pipelining.pcap"))
    for mode in ("sync", "async"):
        events, _ = c.events(pcap, "--capture-mode", mode)
        ids = [e["request_id"] for e in events]
        check(ids == list(range(1, 969)) + [5000], "%s: request ids %r" % (mode, ids[:5] + ids[-5:]))
        check(all(e["duration_ns"] == 0 for e in events[:-1]), "%s: overdue durations" % mode)
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput")
    check(got["queries.tput"] == 969, "counters: %r" % got)


def case_no_replies(c):
    """Requests whose replies never come: each connection keeps at most 32 waiting and
    sends the older ones without a reply, and the rest when it closes."""
    cap = Capture()
    for k in range(50):
        a = Conn(cap, client(k)).open()
        for i in range(1, 201):
            a.send(find(i))
        a.close() if k % 2 else a.reset()
    pcap = cap.save(c.path("no_replies.pcap"))
    events, _ = c.events(pcap)
    check(len(events) == 50 * 200 and all(e["duration_ns"] == 0 for e in events),
          "%d events" % len(events))
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput", "connections.close.rst.tput")
    check(got == {"queries.tput": 10000, "connections.close.rst.tput": 25}, "counters: %r" % got)


def sized_insert(request_id, payload_len):
    """An OP_MSG insert whose payload (message length - 16) is exactly payload_len."""
    head = bson([("insert", "blobs"), ("$db", "shop"), ("data", b"")])
    pad = payload_len - 5 - len(head)
    return op_msg(request_id, bson([("insert", "blobs"), ("$db", "shop"), ("data", b"x" * pad)]))


def case_big_messages(c):
    """A 16 MiB message (the largest accepted payload) and one a byte over, which marks
    the connection corrupted until its next request. With the default stream length
    limit (400 segments) neither fits a turn: both are dropped, memory stays bounded,
    and the exchanges after them are decoded."""
    cap = Capture()
    a = Conn(cap, client(1)).open()
    a.send(sized_insert(1, MIB16)).reply(ok_reply(1))
    a.send(find(2)).reply(ok_reply(2))
    a.send(sized_insert(3, MIB16 + 1)).reply(ok_reply(3))
    a.send(find(4)).reply(ok_reply(4)).close()
    pcap = cap.save(c.path("big.pcap"))
    check(len(sized_insert(1, MIB16)) == MIB16 + 16, "fixture size")

    events, rss = c.events(pcap, "--stream-length-limit", "0")
    check([(e["request_id"], e["error"]) for e in events] == [(1, ""), (2, ""), (4, "")],
          "no limit: events %r" % [(e["request_id"], e["digest"][:40]) for e in events])
    events, rss_limited = c.events(pcap)
    check([e["request_id"] for e in events] == [2, 4], "limit 400: events %r" % events)
    check(rss_limited < c.baseline_rss() + 16 < rss,
          "peak RSS %.1f MiB with the limit, %.1f MiB without" % (rss_limited, rss))
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput")
    check(got["queries.tput"] == 2, "counters: %r" % got)


def compressed(request_id, original_opcode, claimed_size, compressor, data):
    return message(2012, request_id, 0,
                   struct.pack("<iiB", original_opcode, claimed_size, compressor) + data)


def case_compression_bombs(c):
    """Compressed messages that expand far beyond what they claim (64 MiB of zlib output
    from 64 KiB), or claim 4 GiB in a few bytes of snappy: each is refused without
    inflating or allocating it, and the next exchange is decoded."""
    body = struct.pack("<I", 0) + b"\x00" + bson([("ping", 1), ("$db", "admin")])
    bombs = [compressed(1, OP_MSG, len(body), 2, zlib.compress(b"\0" * (64 << 20), 9)),
             compressed(3, OP_MSG, MIB16, 1, b"\xff\xff\xff\xff\x0f" + b"\0" * 64),
             compressed(5, OP_MSG, MIB16 + 1, 2, zlib.compress(b"\0" * (MIB16 + 1), 9))]
    cap = Capture()
    a = Conn(cap, client(1)).open()
    for i, bomb in enumerate(bombs):
        a.send(bomb).reply(ok_reply(2 * i + 1)).send(find(2 * i + 2)).reply(ok_reply(2 * i + 2))
    a.close()
    pcap = cap.save(c.path("bombs.pcap"))
    events, rss = c.events(pcap, "--stream-length-limit", "0")
    check([e["request_id"] for e in events] == [2, 4, 6], "events %r" % events)
    check(rss < c.baseline_rss() + 48, "peak RSS %.1f MiB" % rss)
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput")
    check(got["queries.tput"] == 3, "counters: %r" % got)


def case_reordering(c):
    """Bursts of segments out of order and twice over: every exchange is decoded once."""
    cap = Capture()
    rnd = random.Random(9)
    a = Conn(cap, client(1)).open()
    for i in range(1, 41):
        req = find(i, extra=[("comment", "x" * rnd.randrange(200, 900))])
        segs = a.segments(True, req, mss=100)
        # The first segment stays first (one that precedes the whole buffer restarts
        # the connection); the rest arrive shuffled, some of them twice.
        rest = segs[1:] + rnd.sample(segs[1:], len(segs) // 3)
        rnd.shuffle(rest)
        for f in [segs[0]] + rest:
            cap.add(f)
        for f in a.segments(False, ok_reply(i)):
            cap.add(f)
            cap.add(f)
    a.close()
    pcap = cap.save(c.path("reorder.pcap"))
    for mode in ("sync", "async"):
        events, _ = c.events(pcap, "--capture-mode", mode)
        check([e["request_id"] for e in events] == list(range(1, 41)),
              "%s: events %r" % (mode, [e["request_id"] for e in events]))
        check(all(e["error"] == "" and e["digest"].startswith("users.find(") for e in events),
              "%s: %r" % (mode, events[:2]))
    metrics, _, _, _ = c.agent(pcap)
    got = c.counters(metrics, "queries.tput")
    check(got["queries.tput"] == 40, "counters: %r" % got)


def main():
    args = sys.argv[4:]
    n = 12000
    if "--connections" in args:
        i = args.index("--connections")
        n = int(args[i + 1])
        del args[i:i + 2]
    cases = {
        "garbage": case_garbage,
        "tls_http": case_tls_http,
        "snaplen": case_snaplen,
        "truncated_file": case_truncated_file,
        "connection_churn": lambda c: case_connection_churn(c, n),
        "pipelining": case_pipelining,
        "no_replies": case_no_replies,
        "big_messages": case_big_messages,
        "compression_bombs": case_compression_bombs,
        "reordering": case_reordering,
    }
    failed = 0
    for name in args or cases:
        c = Case(name)
        start = time.time()
        try:
            cases[name](c)
            verdict = "ok"
        except AssertionError as e:
            verdict = "FAILED: %s" % e
            failed += 1
        finally:
            c.close()
        print("== %s: %s (%.1fs)" % (name, verdict, time.time() - start))
        for line in c.report:
            print("   " + line)
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
