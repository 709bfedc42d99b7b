#!/usr/bin/python3
"""Records real MongoDB clients on the loopback device and checks what
nb-docdb-digest makes of each capture (clients_checks.py says what is checked):

- pymongo 3.11 against the test responder: uncompressed, snappy, zlib;
- libmongoc (mongo_client_load) against the test responder: uncompressed,
  snappy, zlib;
- pymongo against mockupdb advertising wire version 3: legacy opcodes;
- pymongo against mockupdb: the credentials of every authentication kind.

usage: clients_live.py NB_DOCDB_DIGEST MONGO_RESPONDER MONGO_CLIENT_LOAD [--keep DIR]
--keep DIR also writes the captures and their MANIFEST to DIR (this is how
tests/data/pcaps/recorded is made). Needs root (live capture); exits 77
otherwise.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import clients_checks  # noqa: E402
import digest_events_check as dec  # noqa: E402
from harness import wait_until  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, which has pymongo, mockupdb and snappy
WORKLOADS = os.path.join(HERE, "clients_workloads.py")
MONGOC_MIX = "find,insert,update,delete,aggregate,getmore,count"

# file, client, compressor, opcodes the capture must hold, uncompressed twin.
RECORDINGS = [
    ("pymongo_plain.pcap", "pymongo", "", [2013], None),
    ("pymongo_snappy.pcap", "pymongo", "snappy", [2012], "pymongo_plain.pcap"),
    ("pymongo_zlib.pcap", "pymongo", "zlib", [2012], "pymongo_plain.pcap"),
    ("mongoc_plain.pcap", "mongoc", "", [2013], None),
    ("mongoc_snappy.pcap", "mongoc", "snappy", [2012], "mongoc_plain.pcap"),
    ("mongoc_zlib.pcap", "mongoc", "zlib", [2012], "mongoc_plain.pcap"),
    ("pymongo_legacy.pcap", "legacy", "", [2001, 2002, 2004, 2005, 2006, 2007], None),
    ("pymongo_credentials.pcap", "credentials", "", [2013], None),
]
# Verbs a capture must hold, by client.
VERBS = {"credentials": ["saslstart", "saslcontinue", "authenticate", "createuser", "updateuser"]}

HOW = {
    "pymongo": "pymongo 3.11 (Debian python3-pymongo) running tests/e2e/clients_workloads.py "
               "pymongo against tests/peers/mongo_responder --compressors snappy,zlib "
               "--fail-collection broken",
    "mongoc": "libmongoc 1.23 (Debian libmongoc-dev) running tests/peers/mongo_client_load "
              f"--connections 1 --ops 21 --mix {MONGOC_MIX} against the same responder",
    "legacy": "pymongo 3.11 running tests/e2e/clients_workloads.py legacy against "
              "python3-mockupdb advertising maxWireVersion 3",
    "credentials": "pymongo 3.11 running tests/e2e/clients_workloads.py credentials against "
                   "python3-mockupdb advertising maxWireVersion 9",
}


def open_connections(path):
    """The TCP connections of a capture (ethernet frames, as tcpdump writes lo)
    that have not been closed both ways by a FIN or ended by a RST."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return {"<no capture header yet>"}
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    opened, closed = set(), set()
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) < 14:
            continue
        ethertype = struct.unpack(">H", frame[12:14])[0]
        if ethertype == 0x0800 and len(frame) >= 34 and frame[23] == 6:
            src, dst, tcp = frame[26:30], frame[30:34], 14 + (frame[14] & 0x0F) * 4
        elif ethertype == 0x86DD and len(frame) >= 54 and frame[20] == 6:
            src, dst, tcp = frame[22:38], frame[38:54], 54
        else:
            continue
        if len(frame) < tcp + 14:
            continue
        sport, dport = struct.unpack(">HH", frame[tcp:tcp + 4])
        flags = frame[tcp + 13]
        one_way = (src, sport, dst, dport)
        back = (dst, dport, src, sport)
        if flags & 0x04:  # RST ends both directions
            closed.update((one_way, back))
        elif flags & 0x01:
            closed.add(one_way)
        opened.update((one_way, back))
    return opened - closed


class Capture:
    """tcpdump on lo of one TCP port, whole packets, written as they come: without
    immediate mode the kernel holds packets in a ring block for up to a second and
    a short run ends before tcpdump has seen them."""

    def __init__(self, path, port):
        self.path = path
        self.proc = subprocess.Popen(
            ["tcpdump", "-i", "lo", "-s", "0", "-U", "--immediate-mode", "-n", "-w", path,
             f"tcp port {port}"],
            stderr=subprocess.PIPE, text=True)
        # tcpdump says "listening on lo" once the filter is in place.
        line = self.proc.stderr.readline()
        if "listening" not in line:
            raise RuntimeError(f"tcpdump did not start: {line}")

    def stop(self):
        """Stops tcpdump once every connection in the file has been closed both
        ways (both peers are gone by now) and says whether the capture is whole.
        tcpdump ends at once on SIGTERM, dropping what it has not read yet, and on
        a loaded machine it can fall seconds behind: a quiet file is no sign that
        it has caught up (a CI run lost the last 13 requests that way)."""
        try:
            wait_until(lambda: not open_connections(self.path), 30,
                       "every connection closed in the capture")
        except AssertionError:
            pass  # said below
        left = open_connections(self.path)
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        dropped = re.search(r"(\d+) packets? dropped by kernel", err)
        if left:
            return f"{len(left)} connection directions never closed in the capture"
        if dropped and int(dropped.group(1)):
            return f"tcpdump: {dropped.group(0)}"
        return None


def record(path, client, compressor, tools):
    """One recording; returns the server's port and why the capture is not whole
    (None when it is)."""
    responder, client_load = tools
    if client in ("legacy", "credentials"):  # workloads that run their own mockupdb
        work = subprocess.Popen([PYTHON, WORKLOADS, client], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        port = int(work.stdout.readline())
        capture = Capture(path, port)
        try:
            work.stdin.write("go\n")
            work.stdin.flush()
            if work.wait(timeout=120) != 0:
                raise RuntimeError(f"{client} workload failed")
        finally:
            work.kill()
            work.wait()
            incomplete = capture.stop()
        return port, incomplete
    server = subprocess.Popen([responder, "--compressors", "snappy,zlib", "--fail-collection",
                               "broken"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        capture = Capture(path, port)
    except BaseException:
        server.kill()
        raise
    try:
        if client == "pymongo":
            cmd = [PYTHON, WORKLOADS, "pymongo", str(port)] + ([compressor] if compressor else [])
        else:
            uri = f"mongodb://127.0.0.1:{port}/?directConnection=true"
            if compressor:
                uri += f"&compressors={compressor}"
            cmd = [client_load, "--uri", uri, "--connections", "1", "--ops", "21", "--mix",
                   MONGOC_MIX]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120)
        if client == "mongoc" and '"errors":0' not in out.stdout:
            raise RuntimeError(f"mongo_client_load reported errors: {out.stdout}")
    finally:
        # The server goes first so that every connection ends in the capture.
        server.terminate()
        server.wait()
        incomplete = capture.stop()
    return port, incomplete


def record_whole(path, recording, tools, attempts=3):
    """Records again when tcpdump lost part of a run: what is checked is the
    decoding of whole client sessions, not tcpdump on a loaded machine."""
    _, client, compressor, _, _ = recording
    for attempt in range(1, attempts + 1):
        port, incomplete = record(path, client, compressor, tools)
        if incomplete is None:
            return port
        print(f"{os.path.basename(path)}: capture {attempt} not whole ({incomplete})")
    raise RuntimeError(f"{path}: no whole capture in {attempts} attempts")


def write_manifest(directory, entries):
    with open(os.path.join(directory, "MANIFEST"), "w") as f:
        f.write("# Captures of real MongoDB clients, recorded on lo with tcpdump -s 0 by\n"
                "# tests/e2e/clients_live.py --keep (see tests/e2e/clients_checks.py for the\n"
                "# line format and the checks). Clients and servers:\n")
        for client, how in HOW.items():
            f.write(f"#   {client}: {how}\n")
        for (name, port, opcodes, same_as, verbs), (_, client, compressor, _, _) in zip(
                entries, RECORDINGS):
            f.write(f"# {name}: {client}{', ' + compressor if compressor else ''}\n")
            f.write(f"{name} {port} opcodes={','.join(map(str, opcodes))}"
                    f"{' verbs=' + ','.join(verbs) if verbs else ''}"
                    f"{' same-as=' + same_as if same_as else ''}\n")


def main():
    tool, responder, client_load = sys.argv[1:4]
    keep = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--keep" else None
    if os.geteuid() != 0:
        print("live capture needs root")
        sys.exit(77)
    for program in ("tcpdump", "tshark"):
        if shutil.which(program) is None:
            print(f"{program} not installed")
            sys.exit(77)
    dec.tool = tool
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o777)  # tcpdump may drop to its own user before writing
        entries = []
        for recording in RECORDINGS:
            name, client, _, opcodes, same_as = recording
            port = record_whole(os.path.join(directory, name), recording,
                                (responder, client_load))
            entries.append((name, port, opcodes, same_as, VERBS.get(client, [])))
        clients_checks.check_all(directory, entries)
        if keep and not dec.failures:
            os.makedirs(keep, exist_ok=True)
            for name, *_ in entries:
                shutil.copyfile(os.path.join(directory, name), os.path.join(keep, name))
            write_manifest(keep, entries)
    for f in dec.failures:
        print(f)
    sys.exit(1 if dec.failures else 0)


if __name__ == "__main__":
    main()
