#!/usr/bin/python3
"""nb-docdb-digest's metrics mode on a busy generated capture, against the
query events its events mode prints for the same capture.

For every family (all queries, each digest, verb, database, user and caller)
and every second, the metrics must count exactly the events of that second
(a metric line's second is the event time stamp's second + 1), and the
family's p99_latency_us must be the exact p99 of those events' durations:
the value at index floor(0.99 n) - 1 of the sorted durations (index 0 below
1), in microseconds. A p99 of 0 is not sent, so then the line must be absent.

usage: metrics_exact_p99.py CAPTURE_GEN NB_DOCDB_DIGEST [--ops N] [--connections N]
       [--seed N] [--min-busy N]
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

SERVER = "10.0.0.5:27017"  # where capture_gen's clients connect
BUSY = 200  # values in one family-second that count as busy

p = argparse.ArgumentParser()
p.add_argument("capture_gen")
p.add_argument("tool")
p.add_argument("--ops", type=int, default=30000)
p.add_argument("--connections", type=int, default=200)
p.add_argument("--seed", type=int, default=3)
p.add_argument("--min-busy", type=int, default=20,
               help="fewest family-seconds with 200+ values for the capture to be busy enough")
args = p.parse_args()


def scrub(s):
    """A metric-name component: a-z 0-9 ? kept, upper case lowered, any other
    run of bytes one "_" (never first)."""
    out = []
    for c in s.encode():
        ch = chr(c)
        if "a" <= ch <= "z" or "0" <= ch <= "9" or ch == "?":
            out.append(ch)
        elif "A" <= ch <= "Z":
            out.append(ch.lower())
        elif out and out[-1] != "_":
            out.append("_")
    return "".join(out)


def digest_numbers(s):
    out, in_digits = [], False
    for ch in s:
        digit = "0" <= ch <= "9"
        if not digit:
            out.append(ch)
        elif not in_digits:
            out.append("?")
        in_digits = digit
    return "".join(out)


def origin_host(origin):
    host = origin[: origin.rfind(":")] if ":" in origin else origin
    return scrub(host.strip("[]"))


def families(e):
    """The names of the families an event counts in, or [] when it counts in none."""
    action = e["action"]
    if not action or action[0] not in "qfepc":
        return []
    if e["duration_ns"] <= -1 and action[0] != "c":
        return []
    names = ["host.totals.queries", f"host.queries.{action[0]}.{e['query_id']}"]
    db = e["database"]
    if not db:
        db = "unknown_database"
    elif db != "unknown_database":
        db = scrub(db.strip()) or "unknown_database"
    names.append("host.dbs." + (digest_numbers(db) if db != "unknown_database" else db))
    user = scrub(e["user"].strip()) if e["user"] else ""
    if user:
        names.append("host.users." + user)
    caller = origin_host(e["origin"]) if e["origin"] else ""
    if caller:
        names.append("host.callers." + caller)
    verb = scrub(e["verb"]) if e["verb"] else ""
    if verb:
        names.append("host.verbs." + verb)
    return names


def exact_p99(durations):
    d = sorted(durations)
    i = int(len(d) * 0.99)
    return d[i - 1 if i > 0 else 0]


with tempfile.TemporaryDirectory(prefix="metrics_exact_p99_") as scratch:
    pcap = os.path.join(scratch, "busy.pcap")
    subprocess.run([args.capture_gen, "--out", pcap, "--ops", str(args.ops), "--connections",
                    str(args.connections), "--seed", str(args.seed)],
                   check=True, capture_output=True)
    events_out = subprocess.run([args.tool, "events", "--binding", SERVER, pcap], check=True,
                                capture_output=True, text=True).stdout
    metrics_out = subprocess.run([args.tool, "metrics", "--binding", SERVER, pcap], check=True,
                                 capture_output=True, text=True).stdout

# (second, family) -> durations in ns of the events it counts
want = collections.defaultdict(list)
events = 0
for line in events_out.splitlines():
    e = json.loads(line)
    events += 1
    second = e["ts_ns"] // 1000000000 + 1
    for name in families(e):
        want[(second, name)].append(e["duration_ns"])

got = {}
for line in metrics_out.splitlines():
    second, name, value, kind = line.split(" ")
    got[(int(second), name)] = (float(value), kind)

failures = []
# Every family the metrics report executions for (time_us comes with them) has events.
for (second, name), (value, kind) in got.items():
    if name.endswith(".time_us") and name.startswith("host.") and ".tagged" not in name:
        family = name[: -len(".time_us")]
        if (second, family) not in want:
            failures.append(f"{second} {family}: executions reported, no events")

busy = 0
zero_p99 = 0
for (second, family), durations in sorted(want.items()):
    n = len(durations)
    busy += n >= BUSY
    tput = got.get((second, family + ".tput"))
    if tput != (float(n), "c"):
        failures.append(f"{second} {family}.tput: got {tput}, want {n}")
    p99 = exact_p99(durations)
    line = got.get((second, family + ".p99_latency_us"))
    if p99 == 0:
        zero_p99 += 1
        if line is not None:
            failures.append(f"{second} {family}.p99_latency_us: got {line}, want no line (p99 0)")
    elif line != (p99 / 1000, "c"):
        failures.append(f"{second} {family}.p99_latency_us ({n} values): got {line}, "
                        f"want {p99 / 1000}")

largest = max(want.items(), key=lambda kv: len(kv[1]))
print(f"{events} events, {len(want)} family-seconds, {busy} with {BUSY}+ values "
      f"(largest: {largest[0][1]} in {largest[0][0]} with {len(largest[1])}, "
      f"p99 {exact_p99(largest[1]) / 1000} us), {zero_p99} with a p99 of 0, "
      f"{len(failures)} failures")
if busy < args.min_busy:
    failures.append(f"only {busy} family-seconds with {BUSY}+ values: the capture is not busy")
for f in failures[:40]:
    print("FAIL", f)
sys.exit(1 if failures else 0)
