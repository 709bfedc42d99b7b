"""End-to-end runs of nb-docdb-query (and its capture helper nb-dump) against
local stand-ins for the aggregator and the API.

    /usr/bin/python3 agent_e2e.py AGENT NB_DUMP CAPTURE_FILE [CASE...]

Cases that need root (live capture, setting a file capability) are skipped
without it; the script exits 77 when every case it ran was skipped.
"""
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HOST, Peers, probe_capture, wait_until  # noqa: E402

AGENT, NB_DUMP, CAPTURE = (sys.argv + [None] * 3)[1:4]


class Skip(Exception):
    pass


def digest_id(text):
    return struct.unpack(">Q", hashlib.md5(text.encode()).digest()[:8])[0]


def start_agent(peers, extra, **kw):
    """The agent under test (AGENT unless `agent` is given) as a harness.Run."""
    return harness.Run(kw.pop("agent", None) or AGENT, peers, extra, **kw)


def check(cond, what, run=None):
    if not cond:
        raise AssertionError(what + ("\n--- agent log:\n" + run.log()[-3000:] if run else ""))


def check_digests_reach_metrics(run, want_verbs):
    """New digests went to PUT /queries and each one's id (MD5 of its text)
    names per-digest metrics; returns the digest texts."""
    lines, requests = run.peers.aggr.snapshot(), run.peers.api.snapshot()
    uploaded = {}
    for method, path, body, _ in requests:
        if method == "PUT" and path == "/api/v2/queries":
            for q in json.loads(body):
                uploaded[q["digest"]] = int(q["id"])
    check(uploaded, "no digest reached PUT /queries", run)
    for text, qid in uploaded.items():
        check(qid == digest_id(text), "digest id of %r is %d, not its MD5 %d"
              % (text, qid, digest_id(text)))
    names = {l.split()[1] for l in lines}
    for verb in want_verbs:
        texts = [t for t in uploaded if re.search(r"(^|\.)%s\(" % verb, t)]
        check(texts, "no %s digest among %s" % (verb, sorted(uploaded)), run)
        for t in texts:
            name = "host.queries.q.%016x.tput" % digest_id(t)
            check(name in names, "no metric %s for %r" % (name, t), run)
    # The first check-in and the start-up event come before anything captured.
    check(requests[0][1].endswith("/agents/nb-docdb-query/checkin"), "first request: %r"
          % (requests[0],))
    check(requests[1][1] == "/api/v2/events" and "Agent Startup" in requests[1][2],
          "second request: %r" % (requests[1],))
    return uploaded


def case_capture_file():
    peers = Peers()
    run = start_agent(peers, ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE])
    try:
        check(run.wait() == 0, "capture-file run did not end with status 0", run)
        log = run.log()
        check("creating nb-docdb-query sniffer agent for file" in log, "no file sniffer", run)
        check("nb-docdb-query version 1.8.429 exiting main" in log, "no orderly end", run)
        # The stand-in answers as the API does: a reply the agent did not ask for
        # would show as "unexpected payload".
        check("unexpected payload" not in log, "a reply body nobody expected", run)
        peers.aggr.wait_all_sent(run.log())
        check_digests_reach_metrics(run, ["find", "insert"])
    finally:
        run.close()


def case_dry_run():
    peers = Peers()
    run = start_agent(peers, ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE, "-dry-run"])
    try:
        check(run.wait() == 0, "dry run did not end with status 0", run)
        check("exiting main" in run.log(), "no orderly end", run)
        peers.aggr.wait_all_sent(run.log())
        lines, requests = peers.aggr.snapshot(), peers.api.snapshot()
        # No check-in, start-up event, digest upload or aggregator traffic.
        check(not requests, "dry run talked to the API: %r" % requests, run)
        check(not lines, "dry run sent metrics: %r" % lines[:5], run)
    finally:
        run.close()


def case_second_instance():
    peers = Peers()
    workdir = tempfile.mkdtemp(prefix="nb-agent-e2e-")
    os.makedirs(os.path.join(workdir, "lock"))
    holder = os.open(os.path.join(workdir, "lock", "nb-docdb-query_%d" % HOST),
                     os.O_RDONLY | os.O_CREAT, 0o400)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    run = start_agent(peers, ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE], workdir=workdir)
    try:
        check(run.wait() == 5, "second instance did not exit with 5", run)
        log = run.log()
        check("another instance appears to be running\n" in log, "no lock message", run)
        check(" starting, binding to " not in log, "started despite the lock", run)
        check(not peers.api.snapshot(), "second instance talked to the API")
        # Under the supervisor, single-instance control is the supervisor's.
        child = start_agent(peers, ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE],
                            workdir=workdir, env={"__NB_SUPERVISOR": "1"})
        check(child.wait() == 0, "supervisor child did not ignore the lock", child)
    finally:
        os.close(holder)
        run.close()


def case_sniffer_error():
    run = start_agent(Peers(), ["-binding=127.0.0.1:27017", "-dump-file=/nonexistent.pcap"])
    try:
        check(run.wait() == 1, "a capture file that cannot be opened did not exit 1", run)
        check("[FATAL]" in run.log() and "error creating sniffer: " in run.log(),
              "no fatal sniffer line", run)
    finally:
        run.close()


def endless_capture(workdir):
    """A FIFO that yields a capture header and then nothing: the capture-file
    sniffer waits on it for as long as the writer keeps it open."""
    fifo = os.path.join(workdir, "endless.pcap")
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            f.flush()
            threading.Event().wait(60)  # holds the FIFO open: the capture never ends

    threading.Thread(target=writer, daemon=True).start()
    return fifo


def sigterm_case(api_up):
    peers = Peers(up=api_up)
    workdir = tempfile.mkdtemp(prefix="nb-agent-e2e-", dir="/tmp")
    run = start_agent(peers, ["-binding=127.0.0.1:27017",
                              "-dump-file=" + endless_capture(workdir)], workdir=workdir)
    try:
        if api_up:
            run.wait_log("sniffer agent for file")
            wait_until(lambda: any("Agent Startup" in r.body for r in peers.api.snapshot()), 20,
                       "the start-up event at the API", run)
        else:
            # With the API black-holed the agent is still at its first check-in.
            run.wait_log("starting, binding to")
            wait_until(peers.api.connections, 20, "the check-in's connection to the API", run)
        sent = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        status = run.wait(15)
        took = time.monotonic() - sent
        check(status == 0, "SIGTERM gave status %d" % status, run)
        event = "[event:sent]" if api_up else "[event:timeout]"
        check(re.search(r"nb-docdb-query version 1\.8\.429 exiting on terminated %s"
                        % re.escape(event), run.log()), "no exit line with " + event, run)
        # Generous bound: the event wait is 5.5 s; this only catches a hang.
        check(took < 8, "exit took %.1f s after SIGTERM" % took, run)
        if api_up:
            events = [r.body for r in peers.api.snapshot() if r.path == "/api/v2/events"]
            check(any("nb-docdb-query 1.8.429 stopped: signal received (terminated)" in b
                      for b in events), "no shutdown event: %r" % events, run)
    finally:
        run.close()


def case_sigterm_api_up():
    sigterm_case(True)


def case_sigterm_api_down():
    sigterm_case(False)


def mongo_server(address="localhost"):
    from mockupdb import MockupDB
    server = MockupDB(auto_ismaster=True)
    server._address = (address, 0)  # it offers no other way to choose the address

    def respond(request):
        name = getattr(request, "command_name", "")
        if name.lower() in ("ismaster", "hello"):
            return False  # the built-in answer
        if name == "find":
            request.replies(cursor={"id": 0, "firstBatch": [{"_id": 1, "a": 1}],
                                    "ns": "%s.%s" % (request.namespace.split(".")[0],
                                                     request.doc["find"])})
        else:  # insert, delete
            request.replies(n=1)
        return True

    server.autoresponds(respond)
    port = server.run()
    return server, port


def client_operations(port, db="shop", collection="items", host="127.0.0.1"):
    import pymongo
    client = pymongo.MongoClient(host, port, serverSelectionTimeoutMS=5000)
    items = client[db][collection]
    for i in range(3):
        items.insert_one({"_id": i, "a": i})
        list(items.find({"a": {"$gt": i}}))
    items.delete_one({"_id": 1})
    client.close()


def live_case(extra, user=None, workdir=None):
    if os.geteuid() != 0:
        raise Skip("live capture needs root")
    server, port = mongo_server()
    peers = Peers()
    run = start_agent(peers, ["-binding=127.0.0.1:%d" % port] + extra, user=user, workdir=workdir)
    try:
        run.wait_log(r"sniffer agent (for device|with pcap helper)")
        probe_capture(peers.aggr, port, run)
        client_operations(port)
        wait_until(lambda: check_digests_reach_metrics(run, ["find", "insert", "delete"]), 20,
                   "the digests' metrics and uploads", run)
        run.proc.send_signal(signal.SIGTERM)
        check(run.wait(15) == 0, "live run did not end with 0", run)
        check_digests_reach_metrics(run, ["find", "insert", "delete"])
        return run.log()
    finally:
        run.close()
        server.stop()


def case_live_loopback():
    live_case(["-capture-device=lo"])


def case_capture_helper():
    if os.geteuid() != 0:
        raise Skip("setting a file capability needs root")
    if shutil.which("setpriv") is None or shutil.which("setcap") is None:
        raise Skip("setpriv and setcap are needed")
    nobody = 65534
    workdir = tempfile.mkdtemp(prefix="nb-agent-e2e-", dir="/tmp")
    os.chmod(workdir, 0o755)
    helper = os.path.join(workdir, "nb-dump")
    shutil.copy(NB_DUMP, helper)
    os.chown(helper, 0, nobody)
    os.chmod(helper, 0o750)  # the agent refuses a helper that others may run
    if subprocess.run(["setcap", "cap_net_raw+ep", helper]).returncode != 0:
        raise Skip("this file system does not keep file capabilities")
    log = live_case(["-pcap-helper=" + helper], user=nobody, workdir=workdir)
    check("creating nb-docdb-query sniffer agent with pcap helper" in log, "helper not used")


def case_no_device_matched():
    """A capture device without addresses has nothing to watch: the agent
    says so and ends with 0 (at once in a dry run, instead of after a minute)."""
    if os.geteuid() != 0:
        raise Skip("live capture needs root")
    run = start_agent(Peers(),
                      ["-binding=192.0.2.1:27017", "-capture-device=nbabsent0", "-dry-run"])
    try:
        check(run.wait() == 0, "no status 0 without a device", run)
        log = run.log()
        check("No capture device matched binding=192.0.2.1:27017" in log, "no device line", run)
        check("exiting main" in log, "no orderly end", run)
    finally:
        run.close()


# Threads that live as long as the process: the main thread, the signal
# handler, the server-variable listener, the exit watchdog, the task-status
# watcher and the worker pool of async connections.
LIFELONG_THREADS = {"nb-docdb-query", "signals", "server vars", "exit watchdog", "checkin-watch",
                    "tcp-strand", "tcp-timers"}


def case_threads_at_exit():
    """After the ordered shutdown only lifelong threads are left; a task that
    did not stop would be named in the debug line."""
    for mode in ("sync", "async"):
        # A small tag sketch: filling the default one takes seconds under
        # sanitizers, longer than this capture lasts.
        run = start_agent(Peers(), ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE,
                                    "-log-level=6", "-capture-mode=" + mode,
                                    "-max-tag-slots=1000"])
        try:
            check(run.wait() == 0, "%s run did not end with 0" % mode, run)
            m = re.search(r"threads left at exit \((\d+)\): \[(.*)\]", run.log())
            check(m, "no thread list at exit", run)
            names = re.findall(r'"([^"]*)"', m.group(2))
            check(len(names) == int(m.group(1)), "thread list %r" % m.group(0), run)
            left = set(names) - LIFELONG_THREADS
            check(not left, "%s: threads outlived the shutdown: %s" % (mode, sorted(left)), run)
        finally:
            run.close()


def case_unexpected_failure():
    """A process that may not start another thread cannot start its tasks:
    the failure unwinds the entry point and the last-resort catcher ends the
    process with 125."""
    if os.geteuid() != 0:
        raise Skip("a thread limit that binds needs a user other than root")
    import resource
    # A user id of its own: the limit counts every thread of that user.
    uid = 42000 + os.getpid() % 10000

    def one_thread_only():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)

    workdir = tempfile.mkdtemp(prefix="nb-agent-e2e-")
    capture = os.path.join(workdir, "capture.pcap")
    shutil.copy(CAPTURE, capture)
    os.chmod(capture, 0o644)
    run = start_agent(Peers(), ["-binding=127.0.0.1:27017", "-dump-file=" + capture],
                      workdir=workdir, preexec=one_thread_only)
    try:
        check(run.wait() == 125, "no status 125 without threads", run)
        check(re.search(r"\[FATAL\] pid\[\d+\] PANIC: Resource temporarily unavailable", run.log()),
              "no PANIC line", run)
    finally:
        run.close()


def thread_cpus(pid):
    return {int(t): os.sched_getaffinity(int(t)) for t in os.listdir("/proc/%d/task" % pid)}


def case_num_procs():
    """num-procs bounds the processors every thread of the agent may use."""
    cpus = os.sched_getaffinity(0)
    if len(cpus) < 2:
        raise Skip("needs two processors")
    for num_procs, want in ((1, 1), (0, len(cpus))):
        workdir = tempfile.mkdtemp(prefix="nb-agent-e2e-", dir="/tmp")
        run = start_agent(Peers(), ["-binding=127.0.0.1:27017", "-num-procs=%d" % num_procs,
                                    "-dump-file=" + endless_capture(workdir)], workdir=workdir)
        try:
            run.wait_log("sniffer agent for file")
            per_thread = wait_until(lambda: len(thread_cpus(run.proc.pid)) > 5 and
                                    thread_cpus(run.proc.pid), 20, "more than 5 threads", run)
            for tid, allowed in per_thread.items():
                check(len(allowed) == want and allowed <= cpus,
                      "num-procs=%d: thread %d may run on %s" % (num_procs, tid, sorted(allowed)),
                      run)
        finally:
            run.close()


class VethNamespace:
    """A network namespace joined to this one by a veth pair: the near end
    (in this namespace) has .1 of a /30, the far end .2."""

    def __init__(self):
        tag = "nbe%d" % (os.getpid() % 100000)
        self.ns, self.near, far = tag, tag + "a", tag + "b"
        self.near_ip = "10.213.%d.1" % (os.getpid() % 250)
        far_ip = "10.213.%d.2" % (os.getpid() % 250)
        steps = [["ip", "netns", "add", self.ns],
                 ["ip", "link", "add", self.near, "type", "veth", "peer", "name", far],
                 ["ip", "link", "set", far, "netns", self.ns],
                 ["ip", "addr", "add", self.near_ip + "/30", "dev", self.near],
                 ["ip", "link", "set", self.near, "up"],
                 ["ip", "netns", "exec", self.ns, "ip", "addr", "add", far_ip + "/30", "dev", far],
                 ["ip", "netns", "exec", self.ns, "ip", "link", "set", far, "up"]]
        for step in steps:
            if subprocess.run(step, capture_output=True).returncode != 0:
                self.close()
                raise Skip("cannot make a veth pair into a namespace: " + " ".join(step))

    def run(self, argv):
        return subprocess.run(["ip", "netns", "exec", self.ns] + argv, capture_output=True,
                              text=True, timeout=60)

    def close(self):
        subprocess.run(["ip", "link", "del", self.near], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


def case_two_interfaces():
    """One server bound on loopback and on a veth address, a client on each:
    the default capture device sees both, and both clients' operations are
    counted."""
    if os.geteuid() != 0:
        raise Skip("live capture and namespaces need root")
    if shutil.which("ip") is None:
        raise Skip("needs the ip command")
    veth = VethNamespace()
    server, port = mongo_server("0.0.0.0")
    peers = Peers()
    run = start_agent(peers, ["-binding=127.0.0.1:%d,%s:%d" % (port, veth.near_ip, port)])
    try:
        run.wait_log(r"sniffer agent for device")
        probe_capture(peers.aggr, port, run)  # one capture (on "any") takes both devices
        client_operations(port, "shop", "items")
        far = veth.run(["/usr/bin/python3", os.path.abspath(__file__), "--client",
                        veth.near_ip, str(port), "farm", "animals"])
        check(far.returncode == 0, "client in the namespace failed: " + far.stderr, run)

        def both_counted():
            uploaded = check_digests_reach_metrics(run, ["find", "insert", "delete"])
            for coll in ("items", "animals"):
                check(any(coll in t for t in uploaded),
                      "no digest of %s among %s" % (coll, sorted(uploaded)))
            return True
        wait_until(both_counted, 20, "both clients' digests and metrics", run)
        run.proc.send_signal(signal.SIGTERM)
        check(run.wait(15) == 0, "live run did not end with 0", run)
        both_counted()
    finally:
        run.close()
        server.stop()
        veth.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    if sys.argv[1] == "--client":  # HOST PORT DB COLLECTION, run inside a namespace
        host, port, db, collection = sys.argv[2:6]
        client_operations(int(port), db, collection, host)
        return 0
    names = sys.argv[4:] or list(CASES)
    failed, skipped = [], 0
    for name in names:
        try:
            CASES[name]()
            print("PASS", name)
        except Skip as e:
            skipped += 1
            print("SKIP", name + ":", e)
        except Exception as e:  # report every case, then fail
            failed.append(name)
            print("FAIL", name + ":", e)
    if failed:
        return 1
    return 77 if skipped == len(names) else 0


if __name__ == "__main__":
    sys.exit(main())
