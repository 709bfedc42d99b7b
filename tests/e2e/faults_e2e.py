"""nb-docdb-query when its peers fail: the aggregator absent, appearing and
restarting (UDP and Unix stream socket), the API answering 5xx, redirecting
and timing out, the metrics agent absent then appearing, the log directory
unwritable, the lock held, SIGTERM under load and the capture helper dying.
Where traffic flows the agent runs with -block-fanout and every operation the
client made must be counted in the metrics that reached the aggregator.

    /usr/bin/python3 faults_e2e.py AGENT NB_DUMP CAPTURE_FILE CASE

Exits 77 when the case needs root (live capture on lo) and this is not root.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402  (reads AGENT NB_DUMP CAPTURE_FILE from argv)
from agent_e2e import (CAPTURE, NB_DUMP, Skip, check, endless_capture,  # noqa: E402
                       start_agent)
from harness import (HOST, NAME, Aggregator, Api, UnixAggregator, UnixListener,  # noqa: E402
                     probe_capture, wait_until)

NOBODY = 65534


def peers_of(api, aggr):
    return types.SimpleNamespace(api=api, aggr=aggr)


def short_tmp():
    # Unix socket paths must stay under 108 bytes, whatever the build tree.
    return tempfile.mkdtemp(prefix="nbf-", dir="/tmp")


def need_root():
    if os.geteuid() != 0:
        raise Skip("live capture on lo needs root")


class Traffic:
    """A mockupdb server on lo and pymongo clients that count what they did."""

    def __init__(self):
        need_root()
        self.server, self.port = agent_e2e.mongo_server()
        self.lock = threading.Lock()
        self.done = {"find": 0, "insert": 0}

    def run(self, rounds, clients=1):
        import pymongo

        def one():
            client = pymongo.MongoClient("127.0.0.1", self.port, serverSelectionTimeoutMS=5000)
            items = client.shop.items
            for i in range(rounds):
                items.insert_one({"_id": i, "a": i})
                with self.lock:
                    self.done["insert"] += 1
                list(items.find({"a": {"$gt": i}}))
                with self.lock:
                    self.done["find"] += 1
            client.close()

        threads = [threading.Thread(target=one) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def stop(self):
        self.server.stop()


def verb_totals(values):
    """Sums the per-second counts of host.verbs.VERB.tput."""
    totals = {}
    for name, value in values:
        m = re.fullmatch(r"host\.verbs\.([a-z]+)\.tput", name)
        if m:
            totals[m.group(1)] = totals.get(m.group(1), 0) + value
    return totals


def check_all_counted(traffic, aggr, run, timeout=15):
    """Every find and insert the clients made shows in host.verbs.*.tput."""
    def counted():
        totals = verb_totals(aggr.values())
        for verb, n in traffic.done.items():
            check(totals.get(verb, 0) == n, "%s: the client made %d, the metrics counted %s"
                  % (verb, n, totals.get(verb, 0)))
        return True
    wait_until(counted, timeout, "every operation counted", run)


def sigterm(run, event):
    run.proc.send_signal(signal.SIGTERM)
    status = run.wait(15)
    check(status == 0, "SIGTERM gave status %d" % status, run)
    check(re.search(r"%s version 1\.8\.429 exiting on terminated %s" % (NAME, re.escape(event)),
                    run.log()), "no exit line with " + event, run)


def check_shutdown_event(api, signal_text, run):
    events = [b for m, p, b, h in api.snapshot() if p == "/api/v2/events"]
    check(any("%s 1.8.429 stopped: signal received (%s)" % (NAME, signal_text) in b
              for b in events), "no shutdown event for %s" % signal_text, run)


def live_run(api, aggr, port, extra, workdir=None, user=None):
    """The agent watching the server on `port`, metrics as UDP text lines."""
    return start_agent(peers_of(api, aggr), ["-binding=127.0.0.1:%d" % port, "-block-fanout"]
                       + extra, workdir=workdir, user=user)


# --- aggregator -----------------------------------------------------------

def case_aggregator_udp():
    """Absent at start (the probe of a UDP address cannot tell), then
    appearing, then restarting on the same port: metrics flow whenever it
    listens, in text lines and in binary frames, and the agent never stops."""
    api = Api()
    try:
        for binary in (False, True):
            aggr = Aggregator(binary=binary, listening=False)
            workdir = short_tmp()
            run = start_agent(peers_of(api, aggr),
                              ["-binding=127.0.0.1:27017", "-dump-file=" + endless_capture(workdir),
                               "-aggr-bin-proto=%s" % str(binary).lower()], workdir=workdir)
            try:
                run.wait_log("Using aggregator URI %s" % re.escape(aggr.uri))
                # What the case is about: two seconds of sending to nobody.
                time.sleep(2)
                tracked = "agents.nb_docdb_query.connections.tracked.count"
                for attempt in ("appearing", "restarting"):
                    aggr.start()
                    seen = aggr.names().count(tracked)
                    wait_until(lambda: aggr.names().count(tracked) >= seen + 2, 6,
                               "metrics after the aggregator started (%s, binary %s)"
                               % (attempt, binary), run)
                    aggr.stop()
                    # What the case is about: the agent keeps sending to nobody.
                    time.sleep(2.5)
                    check(run.proc.poll() is None, "agent ended while the aggregator was away",
                          run)
                sigterm(run, "[event:sent]")
            finally:
                run.close()
    finally:
        api.close()


def case_aggregator_unix():
    """A Unix socket that appears within the first 4 seconds is used; one that
    restarts gets the frames again on a new connection."""
    api = Api()
    workdir = short_tmp()
    aggr = UnixAggregator(os.path.join(workdir, "aggr.sock"))
    run = start_agent(peers_of(api, aggr),
                      ["-binding=127.0.0.1:27017", "-dump-file=" + endless_capture(workdir),
                       "-aggr-bin-proto=true"], workdir=workdir)
    try:
        time.sleep(1.5)  # what the case is about: the socket appears late
        aggr.start()
        run.wait_log("Using aggregator URI %s" % re.escape(aggr.path))
        tracked = "agents.nb_docdb_query.connections.tracked.count"
        wait_until(lambda: aggr.names().count(tracked) >= 2, 6, "frames", run)
        aggr.stop()
        time.sleep(2.5)  # what the case is about: the agent keeps sending to nobody
        check(run.proc.poll() is None, "agent ended while the aggregator was away", run)
        seen = aggr.names().count(tracked)
        aggr.start()
        wait_until(lambda: aggr.names().count(tracked) >= seen + 2, 6,
                   "frames after the aggregator restarted", run)
        check(len(aggr.snapshot()) >= 2, "the restarted aggregator was not dialled again", run)
        sigterm(run, "[event:sent]")
    finally:
        run.close()
        api.close()


def case_aggregator_unix_absent():
    """A Unix socket that stays absent is retried for 4 seconds and then
    ignored for the next URI; with no other URI the agent ends with status 1."""
    api, udp = Api(), Aggregator()
    workdir = short_tmp()
    sock = os.path.join(workdir, "absent.sock")
    run = start_agent(peers_of(api, udp),
                      ["-binding=127.0.0.1:27017", "-dump-file=" + endless_capture(workdir)],
                      aggr_uri=sock + "," + udp.uri, workdir=workdir)
    alone = None
    try:
        run.wait_log("Ignoring aggregator URI %s: " % re.escape(sock), timeout=10)
        run.wait_log("Using aggregator URI %s" % re.escape(udp.uri))
        wait_until(lambda: udp.names(), 5, "metrics at the second URI", run)
        sigterm(run, "[event:sent]")
        alone = start_agent(peers_of(api, udp),
                            ["-binding=127.0.0.1:27017",
                             "-dump-file=" + endless_capture(short_tmp())], aggr_uri=sock)
        check(alone.wait(15) == 1, "no usable aggregator did not end with status 1", alone)
        check("[FATAL]" in alone.log() and "No valid aggregator URIs" in alone.log(),
              "no fatal line", alone)
    finally:
        run.close()
        if alone:
            alone.close()
        api.close()


# --- API ------------------------------------------------------------------

def api_fault_case(api, expect_in_log, event):
    """Capture and metrics go on whatever the API does; every operation is
    counted; SIGTERM still ends the agent with status 0."""
    traffic = Traffic()
    aggr = Aggregator()
    run = live_run(api, aggr, traffic.port, ["-capture-device=lo"])
    try:
        run.wait_log("sniffer agent for device", timeout=30)
        probe_capture(aggr, traffic.port, run)
        traffic.run(rounds=20, clients=3)
        check_all_counted(traffic, aggr, run)
        for pattern in expect_in_log:
            run.wait_log(pattern, timeout=10)
        sigterm(run, event)
        return run.log()
    finally:
        run.close()
        traffic.stop()
        api.close()


def case_api_5xx():
    api = Api(status=503)
    api_fault_case(api, [r"\[INFO\] pid\[\d+\] checkin failed with http status 503 ",
                         r"could not send agent startup event to API",
                         r"error sending \d+ digests to the API: HTTP Status Code: 503"],
                   "[event:sent]")
    check(any(p.startswith("/api/v2/queries") for p in api.paths()), "no digest upload tried")


def case_api_redirect():
    api = Api(redirect=True)
    api_fault_case(api, [r"checkin failed with http status 307 ",
                         r"error sending \d+ digests to the API: .*api-client does not follow "
                         r"HTTP redirects",
                         r"could not send agent startup event to API"], "[event:sent]")
    check(api.paths(), "nothing reached the API")
    check(not [p for p in api.paths() if p.startswith("/moved")],
          "a redirect was followed: %r" % api.paths())


def case_api_hangs():
    """The API answers the first check-in and the start-up event, then
    accepts and never answers: capture and metrics do not wait for it, and
    SIGTERM gives up on the shutdown event after 5.5 seconds."""
    api = Api(answer_first=2)
    api_fault_case(api, [r"checkin OK", r"sent agent startup event to API"], "[event:timeout]")


def case_api_timeout():
    """A start-up request that is never answered gives up when the transport's
    30-second wait for response headers ends: the check-in and then the
    start-up event fail, and capture starts after both (a minute late)."""
    api = Api(answer_first=0)
    aggr = Aggregator()
    workdir = short_tmp()
    run = start_agent(peers_of(api, aggr), ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE],
                      workdir=workdir)
    try:
        started = time.monotonic()
        run.wait_log(r"\[WARN\] pid\[\d+\] checkin failed: ", timeout=75)
        first = time.monotonic() - started
        check(27 <= first <= 45, "the check-in gave up after %.0f s, not 30" % first, run)
        run.wait_log("could not send agent startup event to API", timeout=45)
        check(run.wait(60) == 0, "the run did not end by itself after the time-outs", run)
        check("exiting main" in run.log(), "no orderly end", run)
        aggr.wait_all_sent(run.log())
        check(verb_totals(aggr.values()).get("find", 0) > 0, "no metrics after the time-outs",
              run)
    finally:
        run.close()
        api.close()


# --- metrics agent link ---------------------------------------------------

def case_metrics_link():
    """With the metrics agent absent the agent captures and counts as usual;
    once its socket appears the link connects and query samples flow; a
    dropped connection is dialled again."""
    traffic = Traffic()
    api, aggr = Api(), Aggregator()
    workdir = short_tmp()
    ipc = os.path.join(workdir, "run", "nb-docdb-metrics_%d" % HOST, "ipc")
    run = live_run(api, aggr, traffic.port, ["-capture-device=lo"], workdir=workdir)
    metrics = None
    try:
        run.wait_log("sniffer agent for device", timeout=30)
        probe_capture(aggr, traffic.port, run)
        traffic.run(rounds=5)
        check_all_counted(traffic, aggr, run)
        metrics = UnixListener(ipc).start()
        wait_until(lambda: metrics.snapshot(), 3, "the link to connect", run)
        traffic.run(rounds=5)
        wait_until(lambda: b"items" in b"".join(metrics.snapshot()), 5,
                   "a query sample at the metrics agent", run)
        check_all_counted(traffic, aggr, run)
        metrics.drop()
        wait_until(lambda: len(metrics.snapshot()) >= 2, 3,
                   "the link to dial again after the connection dropped", run)
        sigterm(run, "[event:sent]")
    finally:
        run.close()
        if metrics:
            metrics.stop()
        traffic.stop()
        api.close()


# --- log directory and lock -----------------------------------------------

def case_log_dir_unwritable():
    """A log directory the agent cannot write ends it with status 1 and the
    open error on standard error, before it starts anything."""
    api, aggr = Api(), Aggregator()
    workdir = short_tmp()
    blocker = os.path.join(workdir, "not-a-dir")
    open(blocker, "w").close()
    cases = [(blocker + "/logs", "Not a directory", None)]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        readonly = os.path.join(workdir, "readonly")
        os.makedirs(readonly, mode=0o755)
        cases.append((readonly, "Permission denied", NOBODY))
    try:
        for log_dir, reason, user in cases:
            run = start_agent(peers_of(api, aggr),
                              ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE,
                               "-log-type=file", "-log-dir=" + log_dir], user=user,
                              workdir=short_tmp())
            try:
                check(run.wait(15) == 1, "an unwritable log directory did not give status 1", run)
                check(re.search(r"\[FATAL\] pid\[\d+\] open %s/%s_%d\.log: %s"
                                % (re.escape(log_dir), NAME, HOST, reason), run.log()),
                      "no fatal open line", run)
                check(not api.snapshot(), "the agent talked to the API")
            finally:
                run.close()
    finally:
        api.close()


def case_log_file_lost():
    """A log file removed from outside while its directory has become
    read-only cannot be recreated: the agent keeps running and sending."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        raise Skip("running as another user needs root and setpriv")
    api, aggr = Api(), Aggregator()
    workdir = short_tmp()
    os.chmod(workdir, 0o755)
    logs = os.path.join(workdir, "logs")
    os.makedirs(logs)
    os.chown(logs, NOBODY, NOBODY)
    run = start_agent(peers_of(api, aggr),
                      ["-binding=127.0.0.1:27017", "-dump-file=" + endless_capture(workdir),
                       "-log-type=file", "-log-dir=" + logs], user=NOBODY, workdir=workdir)
    logfile = os.path.join(logs, "%s_%d.log" % (NAME, HOST))
    try:
        wait_until(lambda: os.path.exists(logfile) and
                   "sniffer agent for file" in open(logfile).read(), 15, "the log file")
        os.chmod(logs, 0o555)
        os.unlink(logfile)
        # Three more seconds of metrics: the agent goes on without its log file.
        tracked = "agents.nb_docdb_query.connections.tracked.count"
        seen = aggr.names().count(tracked)
        wait_until(lambda: aggr.names().count(tracked) >= seen + 3, 10,
                   "metrics after the log file was lost")
        check(run.proc.poll() is None, "agent ended when its log file was lost")
        check(not os.path.exists(logfile), "a read-only directory got a new log file")
        os.chmod(logs, 0o755)
        run.proc.send_signal(signal.SIGTERM)
        check(run.wait(15) == 0, "SIGTERM did not give status 0")
        check(re.search(r"exiting on terminated", open(logfile).read()),
              "the log file was not recreated once the directory was writable again")
    finally:
        run.close()
        api.close()


def case_lock():
    """The lock stays held while the first agent runs (status 5 for a second
    one), is free as soon as the first is killed, and a lock directory that
    cannot be made ends the agent with status 1."""
    api, aggr = Api(), Aggregator()
    peers = peers_of(api, aggr)
    workdir = short_tmp()
    args = ["-binding=127.0.0.1:27017", "-dump-file=" + endless_capture(workdir)]
    first = start_agent(peers, args, workdir=workdir)
    runs = [first]
    try:
        first.wait_log("sniffer agent for file")
        # Later runs keep their own directories (and standard error files) and
        # share only the first one's lock directory.
        lock = "-lock-dir=" + os.path.join(workdir, "lock")
        second = start_agent(peers, args + [lock])
        runs.append(second)
        check(second.wait(15) == 5, "second instance did not end with 5", second)
        check(second.log().endswith("another instance appears to be running\n"),
              "no lock message", second)
        first.proc.kill()
        first.proc.wait()
        third = start_agent(peers, ["-binding=127.0.0.1:27017",
                                    "-dump-file=" + endless_capture(short_tmp()), lock])
        runs.append(third)
        third.wait_log("sniffer agent for file")
        sigterm(third, "[event:sent]")
        blocker = os.path.join(workdir, "blocker")
        open(blocker, "w").close()
        fourth = start_agent(peers, ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE,
                                     "-lock-dir=" + blocker + "/lock"])
        runs.append(fourth)
        check(fourth.wait(15) == 1, "an impossible lock directory did not give 1", fourth)
        check(re.search(r"\[FATAL\] .*error creating locking directory \(%s/lock\): "
                        % re.escape(blocker), fourth.log()), "no fatal lock-directory line",
              fourth)
    finally:
        for r in runs:
            r.close()
        api.close()


# --- termination and the capture helper -----------------------------------

def case_sigterm_under_load():
    """Every operation is counted while clients keep the agent busy; SIGTERM
    in the middle of the load still ends it promptly with status 0 and the
    shutdown event."""
    traffic = Traffic()
    api, aggr = Api(), Aggregator()
    run = live_run(api, aggr, traffic.port, ["-capture-device=lo", "-capture-mode=async"])
    try:
        run.wait_log("sniffer agent for device", timeout=30)
        probe_capture(aggr, traffic.port, run)
        traffic.run(rounds=40, clients=4)
        check_all_counted(traffic, aggr, run)
        before = sum(traffic.done.values())
        load = threading.Thread(target=traffic.run, kwargs={"rounds": 200, "clients": 4},
                                daemon=True)
        load.start()
        # SIGTERM in the middle of the load: a few hundred operations in.
        wait_until(lambda: sum(traffic.done.values()) >= before + 300, 30, "the load to flow",
                   run)
        sent = time.monotonic()
        sigterm(run, "[event:sent]")
        check(time.monotonic() - sent < 8, "exit took too long after SIGTERM", run)
        check_shutdown_event(api, "terminated", run)
    finally:
        run.close()
        traffic.stop()
        api.close()


def helper_pid(agent_pid):
    for task in os.listdir("/proc/%d/task" % agent_pid):
        try:
            with open("/proc/%d/task/%s/children" % (agent_pid, task)) as f:
                for pid in f.read().split():
                    with open("/proc/%s/comm" % pid) as c:
                        if c.read().strip() == "nb-dump":
                            return int(pid)
        except OSError:
            continue
    return None


def helper_for_nobody():
    """A private directory with a copy of nb-dump owned by root, group nobody;
    returns both paths. The agent will run as nobody."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        raise Skip("running as another user needs root and setpriv")
    workdir = short_tmp()
    os.chmod(workdir, 0o755)
    helper = os.path.join(workdir, "nb-dump")
    shutil.copy(NB_DUMP, helper)
    os.chown(helper, 0, NOBODY)
    return workdir, helper


def case_helper_dies():
    """The agent captures through nb-dump as nobody and counts every
    operation; when the helper is killed the agent interrupts itself and ends
    with status 0 and the shutdown event."""
    if shutil.which("setcap") is None:
        raise Skip("setcap is needed")
    workdir, helper = helper_for_nobody()
    os.chmod(helper, 0o750)
    if subprocess.run(["setcap", "cap_net_raw+ep", helper]).returncode != 0:
        raise Skip("this file system does not keep file capabilities")
    traffic = Traffic()
    api, aggr = Api(), Aggregator()
    run = live_run(api, aggr, traffic.port, ["-pcap-helper=" + helper], user=NOBODY)
    try:
        run.wait_log("sniffer agent with pcap helper", timeout=30)
        probe_capture(aggr, traffic.port, run)
        traffic.run(rounds=10, clients=2)
        check_all_counted(traffic, aggr, run)
        pid = helper_pid(run.proc.pid)
        check(pid is not None, "no nb-dump child", run)
        os.kill(pid, signal.SIGKILL)
        status = run.wait(15)
        check(status == 0, "helper death gave status %d" % status, run)
        log = run.log()
        check("nb-dump finished with exit code: " in log, "helper end not logged", run)
        check(re.search(r"%s version 1\.8\.429 exiting on interrupt \[event:sent\]" % NAME, log),
              "the agent did not interrupt itself", run)
        check_shutdown_event(api, "interrupt", run)
        # The other way round: when the agent ends, its helper ends too.
        run.close()
        run = live_run(api, aggr, traffic.port, ["-pcap-helper=" + helper], user=NOBODY)
        pid = wait_until(lambda: helper_pid(run.proc.pid), 10, "an nb-dump child", run)
        sigterm(run, "[event:sent]")
        wait_until(lambda: not process_alive(pid), 5, "nb-dump to end with the agent", run)
    finally:
        run.close()
        traffic.stop()
        api.close()
        shutil.rmtree(workdir, ignore_errors=True)


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def run_case(cases):
    """Runs the case named by the fourth argument; 77 when it was skipped."""
    name = sys.argv[4]
    try:
        cases[name]()
    except Skip as e:
        print("SKIP", name + ":", e)
        return 77
    print("PASS", name)
    return 0


if __name__ == "__main__":
    sys.exit(run_case({name[5:]: fn for name, fn in globals().items()
                       if name.startswith("case_")}))
