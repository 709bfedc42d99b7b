#!/usr/bin/python3
"""Captures of real MongoDB clients, decoded by nb-docdb-digest and checked
against tshark's decode of the same capture:

- every request message on the wire gives exactly one event;
- the events of answered requests carry their request ids, verbs, databases and
  collections as tshark reads them, and each duration is the reply frame's
  capture time minus the request frame's (digest_events_check.py's checks);
- a capture holds the opcodes its workload is meant to put on the wire;
- requests that nothing answers have events without a duration;
- compressed traffic gives the same events (digest, verb, database, collection,
  error) as the same workload uncompressed;
- no credential shows in any event: the fields that carry them in
  authentication and user-management commands read "******", and no secret of
  the credentials workload appears anywhere.

usage: clients_checks.py NB_DOCDB_DIGEST RECORDED_DIR
checks the captures listed in RECORDED_DIR/MANIFEST, one per line:
  FILE SERVER_PORT opcodes=OP,OP,... [verbs=VERB,...] [same-as=FILE]
(lines starting with "#" describe how they were made). clients_live.py records
new captures and runs the same checks on them.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import digest_events_check as dec  # noqa: E402
from clients_workloads import SECRETS  # noqa: E402

# Handshakes are left out of the comparison of compressed and uncompressed
# runs: a driver's monitor may send one more or one less of them.
HANDSHAKE_VERBS = {"ismaster", "hello"}


def wire_opcodes(pcap, port):
    """The opcode of every request message as it is on the wire."""
    out = subprocess.run(
        ["tshark", "-r", pcap, "-d", f"tcp.port=={port},mongo", "-Y",
         f"mongo && tcp.dstport=={port}", "-T", "fields", "-e", "mongo.opcode"],
        check=True, capture_output=True, text=True).stdout
    return [int(op) for line in out.splitlines() for op in line.split(",")]


# Commands whose credential fields are masked, and those fields as the full
# text writes them: {"name":value}.
CREDENTIAL_VERBS = {"saslstart", "saslcontinue", "authenticate", "copydb", "createuser",
                    "updateuser"}
CREDENTIAL_FIELD = re.compile(r'\{"(payload|pwd|password|key|nonce)":(\{|"(?:[^"\\]|\\.)*")')


def check_credentials(name, events):
    for e in events:
        line = json.dumps(e)
        for secret in SECRETS.values():
            dec.check(f"{name} {e['verb']} event without the secret {secret}", secret in line,
                      False)
        if e["verb"] in CREDENTIAL_VERBS or "speculativeAuthenticate" in e["text"]:
            values = [m.group(2) for m in CREDENTIAL_FIELD.finditer(e["text"])]
            dec.check(f"{name} {e['verb']} credential fields", values,
                      ['"******"'] * len(values))


def check_recording(pcap, port, opcodes, name, verbs=()):
    """Checks one capture; returns its events."""
    events = dec.check_capture(pcap, "127.0.0.1", port, name)
    ops = wire_opcodes(pcap, port)
    dec.check(f"{name} events for {len(ops)} requests", len(events), len(ops))
    for op in opcodes:
        dec.check(f"{name} has requests of opcode {op}", op in ops, True)
    for verb in verbs:
        dec.check(f"{name} has {verb} requests", any(e["verb"] == verb for e in events), True)
    check_credentials(name, events)
    # Unacknowledged writes, moreToCome and cursor kills get no reply: their
    # events go out at once, without a duration.
    _, replies = dec.tshark_messages(pcap, port)
    unanswered = [e for e in events if (e["origin"], e["request_id"]) not in replies]
    dec.check(f"{name} durations of requests nothing answers",
              [(e["verb"], e["duration_ns"]) for e in unanswered],
              [(e["verb"], 0) for e in unanswered])
    return events


def comparable(events):
    return sorted((e["digest"], e["verb"], e["database"], e["collection"], e["error"])
                  for e in events if e["verb"] not in HANDSHAKE_VERBS)


def check_same_events(name, events, plain_name, plain_events):
    got, want = comparable(events), comparable(plain_events)
    if got != want:
        diff = collections.Counter(got)
        diff.subtract(collections.Counter(want))
        dec.failures.append(f"{name}: events differ from {plain_name}'s: "
                            f"{ {k: v for k, v in diff.items() if v} }")


def read_manifest(directory):
    """(file, port, opcodes, same-as file or None, verbs) for every capture listed."""
    entries = []
    with open(os.path.join(directory, "MANIFEST")) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, port, *fields = line.split()
            kv = dict(field.split("=", 1) for field in fields)
            opcodes = [int(op) for op in kv.get("opcodes", "").split(",") if op]
            verbs = [v for v in kv.get("verbs", "").split(",") if v]
            entries.append((name, int(port), opcodes, kv.get("same-as"), verbs))
    return entries


def check_all(directory, entries):
    """Checks every capture, then the compressed ones against their plain twin."""
    events = {}
    for name, port, opcodes, _, verbs in entries:
        events[name] = check_recording(os.path.join(directory, name), port, opcodes, name, verbs)
        print(f"{name}: {len(events[name])} events")
    for name, _, _, same_as, _ in entries:
        if same_as:
            check_same_events(name, events[name], same_as, events[same_as])


def main():
    dec.tool, directory = sys.argv[1], sys.argv[2]
    if shutil.which("tshark") is None:
        print("tshark not installed")
        sys.exit(77)
    check_all(directory, read_manifest(directory))
    for f in dec.failures:
        print(f)
    sys.exit(1 if dec.failures else 0)


if __name__ == "__main__":
    main()
