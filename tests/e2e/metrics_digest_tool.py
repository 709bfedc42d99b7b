#!/usr/bin/python3
"""nb-docdb-digest's metrics mode over public captures, against expectations
worked out by hand from the captures' contents (see tests/data/pcaps/MANIFEST).

usage: metrics_digest_tool.py NB_DOCDB_DIGEST PCAP_DIR
"""
import collections
import os
import subprocess
import sys
import tempfile

from hostile_pcap import SERVER, Capture, Conn, find, ok_reply

tool, pcaps = sys.argv[1], sys.argv[2]
failures = []


def run(pcap, binding="127.0.0.1:27017"):
    out = subprocess.run([tool, "metrics", "--binding", binding, os.path.join(pcaps, pcap)],
                         check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        second, name, value, kind = line.split(" ")
        rows.append((int(second), name, float(value), kind))
    return rows


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


# One find {} on test.restaurants from 127.0.0.1 without a login, answered
# 125 us later, in second 1435263056: reported at the tick that ends that second.
rows = run("packetbeat/mongo_one_row.pcap")
seconds = {r[0] for r in rows}
check("one_row seconds", seconds, {1435263057})
by_name = {r[1]: (r[2], r[3]) for r in rows}
query_families = [n for n in by_name if n.startswith("host.queries.q.") and n.endswith(".tput")]
check("one_row query families", len(query_families), 1)
if query_families:
    prefix = query_families[0][: -len(".tput")]
    check("digest id form", len(prefix.rsplit(".", 1)[1]), 16)
    for suffix in (".tput", ".time_us", ".p99_latency_us"):
        want = (1.0, "c") if suffix == ".tput" else (125.0, "c")
        check(prefix + suffix, by_name.get(prefix + suffix), want)
for family in ("host.totals.queries", "host.dbs.test", "host.users.unknown_user",
               "host.verbs.find", "host.callers.127_0_0_1"):
    check(family + ".tput", by_name.get(family + ".tput"), (1.0, "c"))
    check(family + ".time_us", by_name.get(family + ".time_us"), (125.0, "c"))
    check(family + ".p99_latency_us", by_name.get(family + ".p99_latency_us"), (125.0, "c"))
bands = {n: v for n, v in by_name.items() if ".latency.band_" in n}
check("band count", len(bands), 13)
check("125 us band", bands.get("host.totals.queries.latency.band_0000100us_0000500us.count"),
      (1.0, "c"))
check("other bands", sum(v[0] for v in bands.values()), 1.0)
check("events handled", by_name.get("agents.nb_docdb_query.queries.tput"), (1.0, "d"))
check("truncated", by_name.get("host.totals.queries.digest_truncated.tput"), (0.0, "d"))

# The 3.0 shell session: 21 commands and 3 finds over 78 seconds.
rows = run("packetbeat/mongo_3.0_session.pcap")
verbs = collections.Counter()
bands = 0.0
totals = 0.0
for second, name, value, kind in rows:
    if name.startswith("host.verbs.") and name.endswith(".tput"):
        verbs[name[len("host.verbs."):-len(".tput")]] += value
    if ".latency.band_" in name:
        bands += value
    if name == "host.totals.queries.tput":
        totals += value
check("session verbs", dict(verbs), {"listcollections": 5, "ismaster": 11, "insert": 2,
                                     "update": 1, "delete": 1, "findandmodify": 1, "find": 3})
check("session executions", totals, 24.0)
check("session histogram", bands, 24.0)
handled = [v for s, n, v, k in rows if n == "agents.nb_docdb_query.queries.tput"]
check("final events handled", handled[-1] if handled else None, 24.0)
check("handled never decreases", handled, sorted(handled))
# Seconds without queries are still reported while families exist; the
# minute clean-up at 1435598700 forgets the idle ones, and nothing is reported
# until the next query.
seconds = {r[0] for r in rows}
busy = {r[0] for r in rows if r[1] == "host.totals.queries.tput"}
check("quiet seconds reported", bool(seconds - busy), True)
check("after the minute clean-up", sorted(seconds & set(range(1435598701, 1435598707))), [])
check("reported again with the next query", 1435598707 in busy, True)

# Seconds close as the capture goes on, but not while a request from one of
# them awaits its reply: one find at 1.5 s answered at 3.2 s counts in second
# 1 (the tick at 2) beside another connection's finds every 250 ms.
cap = Capture()
slow, busy = Conn(cap, ("10.1.0.1", 40001)).open(), Conn(cap, ("10.1.0.2", 40002)).open()
for step in range(13):  # 1.0 s .. 4.0 s
    at_us = 1000000 + 250000 * step
    if at_us == 1500000:
        cap.usec = at_us - 200
        slow.send(find(7, coll="slow"))
    if at_us == 3250000:
        cap.usec = 3200000 - 100
        slow.reply(ok_reply(7))
    cap.usec = at_us - 100
    busy.send(find(100 + step)).reply(ok_reply(100 + step))
with tempfile.TemporaryDirectory() as d:
    rows = run(cap.save(os.path.join(d, "pending.pcap")), "%s:%d" % SERVER)
totals = {s: v for s, n, v, k in rows if n == "host.totals.queries.tput"}
check("queries by tick", totals, {1700000002: 5.0, 1700000003: 4.0, 1700000004: 4.0,
                                  1700000005: 1.0})
slow_time = [v for s, n, v, k in rows if n == "host.dbs.shop.time_us" and s == 1700000002]
check("the slow find's second", slow_time, [1700100.0 + 4 * 100.0])

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
