#!/usr/bin/python3
"""Live throughput on loopback.

libmongoc clients (tests/peers/mongo_client_load) drive the test responder
(tests/peers/mongo_responder) as fast as they can, or at --rate operations per
second, while nb-docdb-query captures on lo. Printed: the rate the clients
reached, the CPU each process used, libpcap's received/dropped counts from the
agent's metrics, and whether every operation was counted: the per-digest counts
the agent sent, by verb and in all, against the operations the clients completed
(the handshake and session commands that libmongoc adds are listed apart).
Needs root.

    /usr/bin/python3 bench/live/live_throughput.py [--build DIR] [--connections 4]
        [--seconds 20] [--rate 0] [--compressors snappy,zlib] [--capture-mode sync]
        [--mix find,insert,update,delete,aggregate,count] [--block-fanout]
        [--agent-arg=-capture-buflen=67108864 ...]
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import time

import livebench

VERB_TPUT = re.compile(r"^host\.verbs\.([A-Za-z_]+)\.tput$")
# What the client's operation kinds are called among the agent's verbs.
KIND_VERB = {"find": "find", "insert": "insert", "update": "update", "delete": "delete",
             "aggregate": "aggregate", "count": "count"}


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def verb_totals(lines):
    totals = {}
    for line in lines:
        f = line.split()
        m = VERB_TPUT.match(f[1]) if len(f) >= 3 else None
        if m:
            totals[m.group(1)] = totals.get(m.group(1), 0) + float(f[2])
    return {k: int(round(v)) for k, v in totals.items()}


def wait_counts_settle(agent, timeout=30):
    """The per-digest total once it has not moved for three seconds."""
    last, since = None, time.time()
    deadline = time.time() + timeout
    while time.time() < deadline:
        now = livebench.sum_digest_counts(agent.metric_lines())
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= 3:
            break
        time.sleep(0.5)
    return last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=livebench.default_build())
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rate", type=float, default=0, help="operations per second; 0: unpaced")
    ap.add_argument("--mix", default="find,insert,update,delete,aggregate,count")
    ap.add_argument("--compressors", default="")
    ap.add_argument("--capture-mode", choices=("sync", "async", "auto"), default="sync")
    ap.add_argument("--block-fanout", action="store_true")
    ap.add_argument("--agent-arg", action="append", default=[],
                    help="one more agent option, e.g. -capture-buflen=67108864")
    args = ap.parse_args()
    livebench.need_root()
    agent_bin = os.path.join(args.build, "app", "nb-docdb-query")
    responder_bin = os.path.join(args.build, "tests", "e2e", "mongo_responder")
    client_bin = os.path.join(args.build, "tests", "e2e", "mongo_client_load")
    for path in (agent_bin, responder_bin, client_bin):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s (build nb-docdb-query mongo_responder mongo_client_load)" % path)

    responder = subprocess.Popen([responder_bin, "--port", "0"], stdout=subprocess.PIPE, text=True)
    port = int(responder.stdout.readline())
    extra = ["-capture-mode=" + args.capture_mode] + (["-block-fanout"] if args.block_fanout else [])
    extra += args.agent_arg
    agent = livebench.Agent(agent_bin, port, extra)
    try:
        uri = "mongodb://127.0.0.1:%d/?appname=live-bench" % port
        if args.compressors:
            uri += "&compressors=" + args.compressors
        cmd = [client_bin, "--uri", uri, "--connections", str(args.connections),
               "--seconds", str(args.seconds), "--mix", args.mix]
        if args.rate > 0:
            cmd += ["--rate", str(args.rate)]
        cpu0 = {"agent": cpu_seconds(agent.proc.pid), "responder": cpu_seconds(responder.pid)}
        load_before = livebench.loadavg()
        rss_before = agent.rss()
        children0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = {"agent": cpu_seconds(agent.proc.pid) - cpu0["agent"],
               "responder": cpu_seconds(responder.pid) - cpu0["responder"],
               "client": children.ru_utime + children.ru_stime - children0.ru_utime
               - children0.ru_stime}
        load_after = livebench.loadavg()
        rss_after = agent.rss()
        result = json.loads(out.strip().splitlines()[-1])
        counted = wait_counts_settle(agent)
        lines = agent.metric_lines()
        verbs = verb_totals(lines)
        st = lambda n: agent.metric("agents.all.libpcap.lo." + n)  # noqa: E731
        received, dropped, ifdropped = st("packets_received.tput"), st("packets_dropped.tput"), \
            st("packets_ifdropped.tput")
    finally:
        agent.close()
        responder.terminate()
        responder.wait()
    client_ops = result["ops"]
    by_kind = {k: result.get(k, 0) for k in KIND_VERB if result.get(k, 0)}
    extra_verbs = {v: n for v, n in verbs.items() if v not in KIND_VERB.values()}
    crud = sum(verbs.get(KIND_VERB[k], 0) for k in by_kind)
    print("clients: %d connections, %s, %d operations in %.1f s = %.0f ops/s, errors %d"
          % (args.connections, args.compressors or "uncompressed", client_ops,
             result["seconds"], result["ops_per_sec"], result["errors"]))
    print("CPU seconds during the run: agent %.1f, responder %.1f, clients %.1f; load %s -> %s"
          % (cpu["agent"], cpu["responder"], cpu["client"], load_before, load_after))
    print("agent VmRSS: %d KB before the clients, %d KB after" % (rss_before, rss_after))
    print("libpcap on lo: received %s, dropped %s, ifdropped %s" % (received, dropped, ifdropped))
    print("agent's per-digest counts: %d in all; by verb %s" % (counted, verbs))
    print("  client operations by kind %s" % by_kind)
    mismatched = {k: (n, verbs.get(KIND_VERB[k], 0)) for k, n in by_kind.items()
                  if verbs.get(KIND_VERB[k], 0) != n}
    print("  the clients' kinds: counted %d of %d%s; besides them %s (driver handshakes and "
          "sessions)" % (crud, client_ops, "" if not mismatched else "  MISMATCH %s" % mismatched,
                         extra_verbs))
    print("  per-digest total %d == verbs total %d: %s"
          % (counted, sum(verbs.values()), counted == sum(verbs.values())))
    ok = not mismatched and crud == client_ops and counted == sum(verbs.values())
    print("every operation counted: %s at %.0f ops/s" % ("yes" if ok else "NO",
                                                       result["ops_per_sec"]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
