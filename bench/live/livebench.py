"""Shared pieces of the live measurements: the agent capturing on `lo` with the
local aggregator and API stand-ins, its memory as /proc reports it, the load of
the machine, and the metric lines it sent.

Run the measurement scripts with /usr/bin/python3 as root (live capture).
"""
import os
import re
import resource
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from harness import Peers, Run, probe_capture, wait_until  # noqa: E402,F401


def default_build():
    """build/live when someone made it (see README.md), otherwise the tree that
    scripts/build release makes."""
    live = os.path.join(TOP, "build", "live")
    return live if os.path.isdir(live) else os.path.join(TOP, "build", "release")


DEFAULT_AGENT = os.path.join(default_build(), "app", "nb-docdb-query")


def need_root():
    if os.geteuid() != 0:
        sys.exit("live capture on lo needs root")


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def proc_status(pid):
    """VmRSS, RssAnon, RssFile, RssShmem, VmHWM in KB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM", "Threads"):
                out[key] = int(rest.split()[0])
    return out


DIGEST_TPUT = re.compile(r"^host\.queries\.[qfepc]\.[0-9a-f]{16}\.tput$")


def sum_digest_counts(lines):
    """Operations counted in the per-digest families of the metric lines sent."""
    total = 0.0
    for line in lines:
        f = line.split()
        if len(f) >= 3 and DIGEST_TPUT.match(f[1]):
            total += float(f[2])
    return int(round(total))


class Agent(Run):
    """nb-docdb-query as the end-to-end tests run it, with its own lock and run
    directories and the aggregator/API stand-ins. By default it captures live on
    lo for the listener on `port` and is ready once it has seen connections
    there (probe=False: once it has started the capture); `source` replaces the
    binding and device options."""

    def __init__(self, binary, port=None, extra=(), source=None, ready=r"sniffer agent for device",
                 probe=True):
        if source is None:
            source = ["-binding=127.0.0.1:%d" % port, "-capture-device=lo"]
        super().__init__(binary, Peers(), source + list(extra))
        self.wait_log(ready, timeout=30)
        if port is not None and probe:
            probe_capture(self.peers.aggr, port, self)

    def status(self):
        if self.proc.poll() is not None:
            raise RuntimeError("agent exited with %d:\n%s" % (self.proc.returncode,
                                                              self.log()[-3000:]))
        return proc_status(self.proc.pid)

    def rss(self):
        return self.status()["VmRSS"]

    def metric(self, name):
        """The last value the agent sent for a metric name, or None."""
        for line in reversed(self.peers.aggr.snapshot()):
            parts = line.split()
            if len(parts) >= 2 and parts[1] == name:
                return float(parts[2])
        return None

    def metric_lines(self):
        return self.peers.aggr.snapshot()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        super().close()
        self.peers.close()
