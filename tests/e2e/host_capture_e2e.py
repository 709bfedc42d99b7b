"""nb-docdb-query where the database is not simply beside it on the host: in a
container's network namespace (the HN=...@(...) binding form), with the agent
itself a container's init (PID 1) capturing through nb-dump, and over a capture
in a link type the decoder does not take. Real clients (libmongoc's
mongo_client_load) talk to the test responder; the metrics reach a UDP
aggregator stand-in, where every operation the client made must be counted.

    /usr/bin/python3 host_capture_e2e.py AGENT NB_DUMP NB_DOCDB_DIGEST CASE \
        MONGO_RESPONDER MONGO_CLIENT_LOAD

Exits 77 when the case needs root (namespaces, live capture) and this is not root.
"""
import json
import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
AGENT, NB_DUMP, DIGEST, CASE, RESPONDER, CLIENT = sys.argv[1:7]
from agent_e2e import Skip, check  # noqa: E402
from faults_e2e import (NOBODY, check_all_counted, helper_for_nobody, helper_pid,  # noqa: E402
                        run_case)
from harness import Peers, Run, probe_capture, wait_until  # noqa: E402


def need_root(why):
    if os.geteuid() != 0:
        raise Skip(why + " needs root")


def start_responder(prefix=()):
    """The test responder on 127.0.0.1 (inside whatever `prefix` enters)."""
    proc = subprocess.Popen(list(prefix) + [RESPONDER, "--host", "127.0.0.1"],
                            stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def client_load(port, prefix=()):
    """Finds and inserts from two libmongoc connections; what the client did."""
    out = subprocess.run(list(prefix) + [CLIENT, "--uri",
                                         "mongodb://127.0.0.1:%d/?directConnection=true" % port,
                                         "--connections", "2", "--ops", "40",
                                         "--mix", "find,insert"],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, "mongo_client_load failed: " + out.stderr)
    done = json.loads(out.stdout)
    check(done["errors"] == 0 and done["find"] + done["insert"] == 40,
          "mongo_client_load: " + out.stdout)
    return types.SimpleNamespace(done={"find": done["find"], "insert": done["insert"]})


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.kill()
    if proc is not None:
        proc.wait()


class Container:
    """A network namespace with its own lo, and a container host name (12 hex
    digits in HOSTNAME) for the processes started in it."""

    def __init__(self):
        if shutil.which("ip") is None:
            raise Skip("needs the ip command")
        self.name = "nbc%d" % os.getpid()
        self.hostname = secrets.token_hex(6)
        for step in (["ip", "netns", "add", self.name],
                     ["ip", "-n", self.name, "link", "set", "lo", "up"]):
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                self.close()
                raise Skip("cannot make a network namespace: " + r.stderr)
        # ip netns exec and env both exec: the process started is the command's.
        self.prefix = ["ip", "netns", "exec", self.name, "env", "HOSTNAME=" + self.hostname]

    def capturing(self):
        """True once a packet socket is open in the namespace."""
        r = subprocess.run(["ip", "netns", "exec", self.name, "cat", "/proc/net/packet"],
                           capture_output=True, text=True)
        return len(r.stdout.splitlines()) > 1

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def case_container_binding():
    """The agent on the host, given the container form of the binding, joins
    the namespace of the one process listening there, counts every operation
    of a client inside, and when that process ends says so and exits with 0
    ten seconds later (for its supervisor to start it afresh)."""
    need_root("making a network namespace")
    box = Container()
    responder = run = peers = None
    try:
        responder, port = start_responder(box.prefix)
        peers = Peers()
        binding = "HN=%s@(127.0.0.1:%d)" % (box.hostname, port)
        run = Run(AGENT, peers, ["-binding=" + binding, "-block-fanout"])
        run.wait_log(r"Joined net namespace of PID %d\b" % responder.pid, timeout=30)
        wait_until(box.capturing, 30, "a capture opened in the namespace", run)
        check_all_counted(client_load(port, box.prefix), peers.aggr, run)

        stop(responder)
        run.wait_log(r"\[WARN\] pid\[\d+\] PID %d disappeared, exiting in 10 seconds"
                     % responder.pid, timeout=15)
        status = run.wait(20)
        check(status == 0, "the agent ended with %d after its process went" % status, run)
    finally:
        if run is not None:
            run.close()
        stop(responder)
        if peers is not None:
            peers.close()
        box.close()


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def pid_in_own_namespace(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    return None


def helper_capturing(agent):
    """True once the agent's nb-dump child holds a (packet) socket."""
    try:
        pid = helper_pid(agent)
        return pid is not None and any(
            os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:  # the agent or its helper is gone
        return False


def case_agent_as_container_init():
    """The agent as PID 1 of its own PID namespace, as a container's init,
    without capture privileges: nb-dump, whose parent is then PID 1, captures
    for it and every operation is counted."""
    need_root("a PID namespace and a file capability")
    if shutil.which("unshare") is None or shutil.which("setcap") is None:
        raise Skip("unshare and setcap are needed")
    workdir, helper = helper_for_nobody()
    os.chmod(helper, 0o750)
    if subprocess.run(["setcap", "cap_net_raw+ep", helper]).returncode != 0:
        raise Skip("this file system does not keep file capabilities")
    responder, port = start_responder()
    peers = Peers()
    run = Run(AGENT, peers,
              ["-binding=127.0.0.1:%d" % port, "-block-fanout", "-pcap-helper=" + helper],
              user=NOBODY, prefix=["unshare", "--pid", "--fork", "--kill-child"])
    try:
        agent = wait_until(lambda: children(run.proc.pid), 10, "unshare to start the agent",
                           run)[0]
        check(pid_in_own_namespace(agent) == 1, "the agent is not PID 1 of its namespace", run)
        run.wait_log("sniffer agent with pcap helper", timeout=30)
        wait_until(lambda: helper_capturing(agent), 10, "nb-dump to start capturing", run)
        probe_capture(peers.aggr, port, run)
        check_all_counted(client_load(port), peers.aggr, run)
        check("nb-dump finished" not in run.log(), "nb-dump ended early", run)

        os.kill(agent, signal.SIGTERM)
        status = run.wait(15)
        check(status == 0, "SIGTERM gave status %d" % status, run)
    finally:
        run.close()
        stop(responder)
        peers.close()
        shutil.rmtree(workdir, ignore_errors=True)


def case_helper_snapshot_lengths():
    """nb-dump takes the snapshot lengths that live capture takes: 0 and
    anything above 262144 mean libpcap's maximum, 262144."""
    need_root("capturing on lo")
    for snaplen in ("0", "300000", "65552"):
        helper = subprocess.Popen([NB_DUMP, "-i", "lo", "-B", "1", "-s", snaplen, "-q", "-p", "-n",
                                   "-w", "-", "-f", "tcp port 9"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            header = helper.stdout.read(24)  # written at once; empty if it refused
            if len(header) < 24:
                helper.wait(10)
                check(False, "-s %s: no capture header: %s" % (snaplen, helper.stderr.read()))
            want = 65552 if snaplen == "65552" else 262144
            check(struct.unpack("<I", header[16:20])[0] == want,
                  "-s %s: snapshot length %d" % (snaplen, struct.unpack("<I", header[16:20])[0]))
        finally:
            stop(helper)


def sll2_capture(path, port):
    """A capture in the Linux cooked v2 link type (276), which is what
    `tcpdump -i any` writes and which the decoder does not take. Built byte by
    byte: a request and its reply on 127.0.0.1:port."""
    def frame(sport, dport, payload):
        tcp = struct.pack(">HHIIBBHHH", sport, dport, 1, 1, 5 << 4, 0x18, 65535, 0, 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + tcp
        sll2 = struct.pack(">HHIHBB8s", 0x0800, 0, 1, 772, 0, 6, bytes(8))
        return sll2 + ip

    frames = [frame(40000, port, b"q" * 16), frame(port, 40000, b"r" * 16)]
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 276))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000, i, len(fr), len(fr)) + fr)


def case_unsupported_link_type():
    """A capture that yields no events says why, at its end: in the agent's
    log (INFO) and on nb-docdb-digest's standard error."""
    workdir = tempfile.mkdtemp(prefix="nbh-")
    path = os.path.join(workdir, "any.pcap")
    sll2_capture(path, 27017)
    counts = ('capture file "%s" (link type 276) ended: 2 packets read, 0 decoded, '
              'decode failures: unkdlt 2' % path)
    peers = Peers()
    run = Run(AGENT, peers, ["-binding=127.0.0.1:27017", "-dump-file=" + path])
    try:
        check(run.wait() == 0, "capture-file run did not end with 0", run)
        check(re.search(r"\[INFO\] pid\[\d+\] %s\n" % re.escape(counts), run.log()),
              "no end-of-file counts in the agent's log", run)
        tool = subprocess.run([DIGEST, "summary", "--binding", "127.0.0.1:27017", path],
                              capture_output=True, text=True, timeout=60)
        check(tool.returncode == 0, "nb-docdb-digest failed: " + tool.stderr)
        check(counts + "\n" in tool.stderr, "nb-docdb-digest's standard error: " + tool.stderr)
    finally:
        run.close()
        peers.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_case({name[5:]: fn for name, fn in globals().items()
                       if name.startswith("case_")}))
