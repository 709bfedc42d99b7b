#!/usr/bin/python3
"""Live loopback capture: nb-docdb-digest watches `lo` while a pymongo client talks to
a mockupdb server; tcpdump records the same traffic, and the per-connection payload
bytes the tool delivered must match tcp_flows_check.py's reading of that recording.
Needs root (live capture); exits 77 (skipped) otherwise.

usage: tcp_live_loopback.py TOOL CHECK_SCRIPT WORK_DIR
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import wait_until  # noqa: E402

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def capturing(pid):
    """True once process `pid` holds a packet socket that is bound and running."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    with open("/proc/net/packet") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(r[8] in inodes and r[5] == "1" for r in rows)  # Inode, R(unning)


def main():
    tool, check, work = sys.argv[1:4]
    if os.geteuid() != 0:
        print("not root: live capture skipped")
        sys.exit(SKIP)
    try:
        import pymongo
        from mockupdb import MockupDB
    except ImportError as e:
        print(f"missing Python module: {e}")
        sys.exit(SKIP)
    os.makedirs(work, exist_ok=True)
    port = free_port()
    binding = f"127.0.0.1:{port}"
    recording = os.path.join(work, "tcp_live_loopback.pcap")
    output = os.path.join(work, "tcp_live_loopback.jsonl")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-w", recording, "-U", "-n",
                             f"tcp port {port}"], stderr=subprocess.PIPE, text=True)
    # tcpdump says "listening on lo" once its filter is in place.
    line = dump.stderr.readline()
    if "listening" not in line:
        print(f"tcpdump did not start: {line}")
        sys.exit(1)
    with open(output, "w") as out:
        sniff = subprocess.Popen([tool, "flows", "--device", "lo", "--binding", binding],
                                 stdout=out)
        wait_until(lambda: capturing(sniff.pid), 20, "nb-docdb-digest's capture on lo")
        server = MockupDB(port=port, auto_ismaster=True)
        server.autoresponds("ping")
        server.autoresponds("buildinfo", version="x" * 3000)
        server.run()
        try:
            client = pymongo.MongoClient(f"mongodb://{binding}", serverSelectionTimeoutMS=5000)
            for _ in range(5):
                client.admin.command("ping")
            client.admin.command("buildinfo")
            client.close()
        finally:
            server.stop()
        # The tool shows nothing of how far it has read until it ends (its output
        # is written at the end): time for it to read the last packets, which the
        # kernel hands over in blocks.
        time.sleep(1.0)
        sniff.send_signal(signal.SIGINT)
        rc = sniff.wait(timeout=20)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=20)
    if rc != 0:
        print(f"nb-docdb-digest exited {rc}")
        sys.exit(1)
    sys.exit(subprocess.run(["/usr/bin/python3", check, tool, "--live-check", recording, output,
                             binding]).returncode)


if __name__ == "__main__":
    main()
