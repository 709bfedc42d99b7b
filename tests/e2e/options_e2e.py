"""Options that reach what nb-docdb-query sends: the agent replays a capture
built here (field by field) once with the defaults and once with
-slow-query-time=200ms and -max-important-sample-length=30000, and the
stand-ins for the aggregator and the metrics agent show the difference.

    /usr/bin/python3 options_e2e.py AGENT NB_DUMP CAPTURE_FILE

The capture holds finds answered after 300 ms (slow only under the lower
threshold) and two finds of about 20 KiB answered with an error, which makes
their samples important: one as OP_QUERY, whose request the decoder keeps for
sampling only up to the limit, and one as OP_MSG, whose sample text is cut at
the limit. Under the default limit of 16384 bytes neither text reaches the
metrics agent whole; under the raised one both do.
"""
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_e2e import check, start_agent  # noqa: E402  (reads AGENT NB_DUMP CAPTURE_FILE)
from harness import HOST, Peers, UnixListener, wait_until  # noqa: E402
from hostile_pcap import (OP_QUERY, OP_REPLY, SERVER, Capture, Conn, bson, message,  # noqa: E402
                          op_msg)

# The values that make the large requests, one per opcode.
BIG_QUERY = "q" * 20000
BIG_MSG = "m" * 20000
SLOW_US = 300000
ERROR = [("ok", 0), ("errmsg", "bad"), ("code", 2)]


def op_query(request_id, namespace, doc):
    return message(OP_QUERY, request_id, 0,
                   struct.pack("<i", 0) + namespace.encode() + b"\0" + struct.pack("<ii", 0, -1) + doc)


def op_reply(response_to, doc):
    return message(OP_REPLY, response_to + 100000, response_to,
                   struct.pack("<iqii", 0, 0, 0, 1) + doc)


def whole_text(value):
    """The value as the sample's JSON text holds it (the raw BSON carries no quotes)."""
    return b'"' + value.encode() + b'"'


def build_capture(path):
    cap = Capture()
    conn = Conn(cap, ("10.0.0.9", 40001)).open()
    for i in range(3):
        conn.send(op_msg(10 + i, bson([("find", "items"), ("filter", {"age": i}), ("$db", "shop")])))
        cap.usec += SLOW_US
        conn.reply(op_msg(1000 + i, bson([("ok", 1)]), 10 + i))
    conn.send(op_query(20, "shop.$cmd", bson([("find", "bigquery"), ("filter", {"name": BIG_QUERY})])))
    conn.reply(op_reply(20, bson(ERROR)))
    # Last: once its sample has arrived, every sample has.
    conn.send(op_msg(21, bson([("find", "bigmsg"), ("filter", {"name": BIG_MSG}), ("$db", "shop")])))
    conn.reply(op_msg(1021, bson(ERROR), 21))
    conn.close()
    return cap.save(path)


def run_agent(capture, extra):
    """Runs the agent on the capture; returns the metric lines, the bytes the
    metrics agent got and the agent's log, once every metric the agent sent
    and the last large request's sample have arrived."""
    workdir = tempfile.mkdtemp(prefix="nbo-", dir="/tmp")  # short Unix socket paths
    ipc = os.path.join(workdir, "run", "nb-docdb-metrics_%d" % HOST, "ipc")
    metrics = UnixListener(ipc).start()
    peers = Peers()
    run = start_agent(peers, ["-binding=%s:%d" % SERVER, "-dump-file=" + capture] + extra,
                      workdir=workdir)
    try:
        check(run.wait() == 0, "capture-file run did not end with status 0", run)
        peers.aggr.wait_all_sent(run.log())
        wait_until(lambda: b"bigmsg" in b"".join(metrics.snapshot()), 5,
                   "the sample of the last large request at the metrics agent", run)
        return peers.aggr.snapshot(), b"".join(metrics.snapshot()), run.log()
    finally:
        metrics.stop()
        peers.close()
        run.close()
        shutil.rmtree(workdir, ignore_errors=True)


def slow_lines(lines):
    return [l for l in lines if l.split()[1].endswith(".slow.tput")]


def main():
    tmp = tempfile.mkdtemp(prefix="nbo-cap-")
    try:
        capture = build_capture(os.path.join(tmp, "options.pcap"))
        lines, sent, log = run_agent(capture, [])
        check(lines, "no metrics reached the aggregator:\n" + log[-3000:])
        check(b"bigmsg" in sent, "no sample of the large requests reached the metrics agent")
        check(not slow_lines(lines), "300 ms flagged slow with the default threshold of 1s: %r"
              % slow_lines(lines))
        for big in (BIG_QUERY, BIG_MSG):
            check(whole_text(big) not in sent, "a 20 KiB sample text whole under the default limit")

        lines, sent, log = run_agent(capture, ["-slow-query-time=200ms",
                                               "-max-important-sample-length=30000"])
        slow = slow_lines(lines)
        check(slow, "no .slow.tput metric with -slow-query-time=200ms:\n" + log[-3000:])
        totals = [l for l in slow if l.split()[1] == "host.totals.queries.slow.tput"]
        check(totals and float(totals[0].split()[2]) == 3,
              "host.totals.queries.slow.tput is not 3: %r" % slow)
        for big, opcode in ((BIG_QUERY, "OP_QUERY"), (BIG_MSG, "OP_MSG")):
            check(whole_text(big) in sent,
                  "the 20 KiB %s sample text did not reach the metrics agent whole (%d bytes got "
                  "there):\n%s" % (opcode, len(sent), log[-3000:]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
