#!/usr/bin/python3
"""nb-docdb-digest's events and summary modes over public captures, checked
against tshark's decode of the same captures (see tests/data/pcaps/MANIFEST).

For every request that tshark sees answered, an event carries its request id,
and its duration is the reply frame's capture time minus the request frame's.
Verbs, databases and collections agree with the request's command name,
namespace or $db once lower-cased. The summary's counts add up to the events.

usage: digest_events_check.py NB_DOCDB_DIGEST PCAP_DIR

Other checks import this file: they set `tool` and call `check_capture`, whose
findings land in `failures`.
"""
import decimal
import json
import shutil
import subprocess
import sys

tool = None  # the nb-docdb-digest program
failures = []

# capture, the server endpoint to bind, events expected (at least one).
CAPTURES = [
    ("packetbeat/mongo_3.0_session.pcap", "127.0.0.1", 27017),
    ("packetbeat/mongo_one_row.pcap", "127.0.0.1", 27017),
    ("packetbeat/mongodb_op_msg_opcode.pcap", "127.0.0.1", 9991),
    ("mongoreplay/compressed.pcap", "127.0.0.1", 27017),
    ("deepflow/mongo.pcap", "10.50.1.133", 27017),
    ("packetbeat/mongodb_inserts.pcap", "172.17.0.7", 27017),
]


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def nanos(epoch):
    return int(decimal.Decimal(epoch) * 1000000000)


def tshark_messages(pcap, port):
    """Requests keyed by (client, request id) and replies keyed by (client, response_to)."""
    fields = ["frame.time_epoch", "ip.src", "tcp.srcport", "ip.dst", "tcp.dstport",
              "mongo.request_id", "mongo.response_to", "mongo.opcode",
              "mongo.full_collection_name", "mongo.element.name", "mongo.element.value.string",
              "mongo.compression.original_opcode"]
    cmd = ["tshark", "-r", pcap, "-d", f"tcp.port=={port},mongo", "-Y", "mongo", "-T", "fields",
           "-E", "separator=\t"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    requests, replies = {}, {}
    for line in out.splitlines():
        t, src, sport, dst, dport, rid, rto, op, ns, names, strings, original = line.split("\t")
        if "," in rid:
            continue  # several messages in one frame: too ambiguous to attribute fields
        if int(dport) == port:
            requests[(f"{src}:{sport}", int(rid, 16))] = {
                "ts": nanos(t), "op": int(original or op), "ns": ns,
                "names": names.split(",") if names else [],
                "strings": strings.split(",") if strings else []}
        elif int(sport) == port:
            replies.setdefault((f"{dst}:{dport}", int(rto, 16)), nanos(t))
    return requests, replies


def run(mode, pcap, host, port):
    return subprocess.run([tool, mode, "--binding", f"{host}:{port}", pcap],
                          check=True, capture_output=True, text=True).stdout


# Legacy request opcodes whose event names the whole namespace as its database.
NAMESPACE_OPCODES = {2001: "update", 2002: "insert", 2005: None, 2006: "delete"}


def check_capture(pcap, host, port, name=None):
    """Checks one capture's events and summary; returns the events."""
    name = name or pcap
    events = [json.loads(line) for line in run("events", pcap, host, port).splitlines()]
    if not events:
        failures.append(f"{name}: no events")
    requests, replies = tshark_messages(pcap, port)
    # Request id 0 is the mark of a request that expects no reply.
    answered = {k for k in requests if k in replies and k[1] != 0}
    seen = set()
    for e in events:
        check(f"{name} query_id form", len(e["query_id"]) == 16 and
              e["query_id"] == e["query_id"].lower(), True)
        key = (e["origin"], e["request_id"])
        if e["request_id"] == 0:
            continue
        seen.add(key)
        req = requests.get(key)
        if req is None:
            failures.append(f"{name}: event for unknown request {key}")
            continue
        what = f"{name} request {key}"
        if key in replies:
            check(f"{what} duration_ns", e["duration_ns"], replies[key] - req["ts"])
        check(f"{what} ts_ns", e["ts_ns"], req["ts"])
        db, _, coll = req["ns"].partition(".")
        command = req["op"] == 2013 or coll == "$cmd"
        if command and req["names"]:
            check(f"{what} verb", e["verb"], req["names"][0].lower())
        elif req["op"] == 2004:
            check(f"{what} verb", e["verb"], "find")
        elif NAMESPACE_OPCODES.get(req["op"]):
            check(f"{what} verb", e["verb"], NAMESPACE_OPCODES[req["op"]])
        if req["op"] == 2013:
            check(f"{what} database in $db", e["database"].lower() in
                  {s.lower() for s in req["strings"]}, True)
        elif req["op"] in NAMESPACE_OPCODES:
            check(f"{what} database", e["database"].lower(), req["ns"].lower())
        elif db:
            check(f"{what} database", e["database"].lower(), db.lower())
        if e["collection"]:
            known = {s.lower() for s in req["strings"]}
            if not command:
                known.add(coll.lower())
            check(f"{what} collection {e['collection']!r} named in the request",
                  e["collection"].lower() in known, True)
    # Requests tshark could attribute on their own, answered, all have an event.
    check(f"{name} answered requests without an event", sorted(answered - seen), [])

    table = run("summary", pcap, host, port).splitlines()
    check(f"{name} summary header", table[0].split(),
          ["count", "total_ms", "mean_ms", "p99_ms", "errors", "digest"])
    rows = [tuple(line.split(None, 5)) for line in table[1:]]
    check(f"{name} summary", sorted(rows), sorted(summary_of(events)))
    totals = [float(r[1]) for r in rows]
    check(f"{name} summary order", totals, sorted(totals, reverse=True))
    return events


def summary_of(events):
    """The summary rows worked out from the events: p99 is the value at index
    floor(0.99 n) - 1 of the sorted durations (index 0 below 1)."""
    by_digest = {}
    for e in events:
        by_digest.setdefault((e["query_id"], e["digest"]), []).append(e)
    rows = []
    for (_, digest), group in by_digest.items():
        d = sorted(e["duration_ns"] for e in group)
        n = len(d)
        total = sum(d) / 1e6
        p99 = d[max(int(n * 0.99) - 1, 0)] / 1e6
        errors = sum(1 for e in group if e["error"])
        rows.append((str(n), f"{total:.3f}", f"{total / n:.3f}", f"{p99:.3f}", str(errors),
                     digest))
    return rows

# Options that shape events: a bad value stops the tool with status 2 and a
# message naming the option.
BAD_OPTIONS = [
    ("digest-sort", "sideways"),
    ("digest-strip", "everything"),
    ("digest-tags", "all"),
    ("tag-delimiters", "="),
    ("digest-pfx-collapse", "tmp"),
    ("max-digest-length", "long"),
    ("max-important-sample-length", "1k"),
    ("slow-query-time", "5"),
]


def check_options(pcaps):
    pcap = f"{pcaps}/packetbeat/mongo_3.0_session.pcap"
    for name, value in BAD_OPTIONS:
        p = subprocess.run([tool, "events", "--binding", "127.0.0.1:27017", f"--{name}", value,
                            pcap], capture_output=True, text=True)
        check(f"--{name} {value} status", p.returncode, 2)
        check(f"--{name} {value} message names it", name in p.stderr, True)
    # The slow threshold and the digest length reach the events.
    base = ["events", "--binding", "127.0.0.1:27017"]
    events = [json.loads(line) for line in subprocess.run(
        [tool, *base, "--slow-query-time", "1ms", "--max-digest-length", "12", pcap],
        check=True, capture_output=True, text=True).stdout.splitlines()]
    check("slow flags at 1ms", [e["slow"] for e in events],
          [e["duration_ns"] > 1000000 for e in events])
    check("some slow at 1ms", any(e["slow"] for e in events), True)
    check("digests at most 12 bytes", [e["digest"] for e in events if len(e["digest"]) > 12], [])
    check("some digest cut", any(e["truncated"] for e in events), True)


def main():
    global tool
    tool, pcaps = sys.argv[1], sys.argv[2]
    check_options(pcaps)
    if shutil.which("tshark") is None:
        print("tshark not installed")
        sys.exit(77)
    for name, host, port in CAPTURES:
        check_capture(f"{pcaps}/{name}", host, port, name)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
