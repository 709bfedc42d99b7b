"""nb-docdb-query keeps its secrets: the API token never shows in logs at any
level, usage output, the configuration report or the query log; TLS to the
API is verified unless -skip-certs; a capture helper that others may change
or run is refused; log, lock and query-log files get their own modes.

    /usr/bin/python3 secrets_e2e.py AGENT NB_DUMP CAPTURE_FILE CASE

Exits 77 when the case needs root and this is not root.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_e2e import AGENT, CAPTURE, check, start_agent  # noqa: E402
from faults_e2e import NOBODY, helper_for_nobody, peers_of, run_case, short_tmp  # noqa: E402
from harness import HOST, NAME, Aggregator, Api  # noqa: E402

TOKEN = "tok-5f1c9a-never-shown"


def file_run(api, extra, workdir=None):
    """A capture-file run that ends by itself, with the API token TOKEN."""
    aggr = Aggregator(listening=False)
    run = start_agent(peers_of(api, aggr),
                      ["-binding=127.0.0.1:27017", "-dump-file=" + CAPTURE, "-api-token=" + TOKEN]
                      + extra, workdir=workdir)
    check(run.wait(60) == 0, "the capture-file run did not end with 0", run)
    return run


def case_token_hidden():
    api = Api()
    workdir = short_tmp()
    logs, qlog = os.path.join(workdir, "logs"), os.path.join(workdir, "queries.csv")
    os.makedirs(logs)
    try:
        # The most verbose level, through the log file (which also takes
        # standard error and output) and straight to standard error.
        for dest in (["-log-type=file", "-log-dir=" + logs], ["-log-type=stderr"]):
            run = file_run(api, ["-log-level=7", "-fetch-config=true", "-query-log=" + qlog]
                           + dest, workdir=tempfile.mkdtemp(prefix="nbs-", dir="/tmp"))
            try:
                check("[DEBUG]" in run.log() or dest[0] == "-log-type=file",
                      "no debug lines at level 7", run)
                check(TOKEN not in run.log(), "the token is on standard error", run)
            finally:
                run.close()
        with open(os.path.join(logs, "%s_%d.log" % (NAME, HOST))) as f:
            text = f.read()
        check("[DEBUG]" in text, "no debug lines in the log file")
        check(TOKEN not in text, "the token is in the log file")
        with open(qlog) as f:
            rows = f.read()
        check(rows.count("\n") >= 2, "the query log has no rows")
        check(TOKEN not in rows, "the token is in the query log")

        requests = api.snapshot()
        reports = [b for m, p, b, h in requests
                   if m == "PUT" and p.endswith("/agents/%s/config/current?version=1" % NAME)]
        check(len(reports) == 2, "no configuration report: %r" % [r[1] for r in requests])
        elem = json.loads(reports[0])["Elems"]["api-token"]
        check(elem.get("value") == "secret" and elem.get("sensitive") is True,
              "the report carries the token as %r" % elem)
        for method, path, body, headers in requests:
            check(TOKEN not in path + body, "the token is in %s %s" % (method, path))
            check(headers.get("Authorization") == "Bearer " + TOKEN,
                  "%s %s without the bearer token" % (method, path))

        # Usage output, with the token given on the command line and in the
        # environment.
        env = dict(os.environ, NB_API_TOKEN=TOKEN)
        for flag in ("-help", "-help-secret", "-help-json"):
            out = subprocess.run([AGENT, flag, "-api-token=" + TOKEN], env=env,
                                 capture_output=True, text=True, timeout=20)
            text = out.stdout + out.stderr
            check(out.returncode == 0 and "api-token" in text, "%s: no usage output" % flag)
            check(TOKEN not in text, "%s shows the token" % flag)
    finally:
        api.close()
        shutil.rmtree(workdir, ignore_errors=True)


def case_tls_verified():
    """A self-signed API endpoint is refused by default and used with
    -skip-certs."""
    workdir = short_tmp()
    api = Api(tls=workdir)
    try:
        run = file_run(api, [])
        try:
            check(re.search(r"checkin failed: .*(certificate|SSL)", run.log()),
                  "no certificate failure logged", run)
            check(not api.snapshot(), "a request went through an unverified TLS endpoint", run)
            check(api.handshake_failures >= 1, "the API saw no refused handshake", run)
        finally:
            run.close()
        run = file_run(api, ["-skip-certs"])
        try:
            check(any(p.endswith("/checkin") for p in api.paths()),
                  "no check-in with -skip-certs", run)
        finally:
            run.close()
    finally:
        api.close()
        shutil.rmtree(workdir, ignore_errors=True)


def case_helper_permissions():
    """As a user without capture privileges the helper program must not be
    writable by group or others nor runnable by others."""
    workdir, helper = helper_for_nobody()
    api = Api()
    try:
        for mode, text in ((0o755, "rwxr-xr-x"), (0o770, "rwxrwx---"), (0o752, "rwxr-x-w-")):
            os.chmod(helper, mode)
            run = start_agent(peers_of(api, None),
                              ["-binding=127.0.0.1:27017", "-pcap-helper=" + helper],
                              aggr_uri="127.0.0.1:9", user=NOBODY,
                              workdir=tempfile.mkdtemp(prefix="nbs-", dir="/tmp"))
            try:
                check(run.wait(15) == 9, "helper mode %o did not give status 9" % mode, run)
                want = ('pcap-helper "%s" invalid: File permissions for "%s" are "%s" and '
                        "that's more permissive than \"rwxr-xr--\"" % (helper, helper, text))
                check(want in run.log(), "no refusal for mode %o" % mode, run)
            finally:
                run.close()
        missing = helper + ".missing"
        run = start_agent(peers_of(api, None),
                          ["-binding=127.0.0.1:27017", "-pcap-helper=" + missing],
                          aggr_uri="127.0.0.1:9", user=NOBODY,
                          workdir=tempfile.mkdtemp(prefix="nbs-", dir="/tmp"))
        try:
            check(run.wait(15) == 9, "a missing helper did not give status 9", run)
            check('Could not stat() file "%s"' % missing in run.log(), "no stat error", run)
        finally:
            run.close()
        os.chmod(helper, 0o750)
        run = start_agent(peers_of(api, None),
                          ["-binding=127.0.0.1:27017", "-pcap-helper=" + helper],
                          aggr_uri="127.0.0.1:9", user=NOBODY,
                          workdir=tempfile.mkdtemp(prefix="nbs-", dir="/tmp"))
        try:
            run.wait_log("sniffer agent with pcap helper")
            run.proc.send_signal(signal.SIGTERM)
            check(run.wait(15) == 0, "the accepted helper's run did not end with 0", run)
        finally:
            run.close()
    finally:
        api.close()
        shutil.rmtree(workdir, ignore_errors=True)


def case_file_modes():
    """Whatever the umask: log file rw-r-----, query log rw-r-----, lock file
    r--------, lock directory rwxr-xr-x."""
    api = Api()
    workdir = short_tmp()
    logs, qlog = os.path.join(workdir, "logs"), os.path.join(workdir, "queries.csv")
    os.makedirs(logs)
    old = os.umask(0)
    try:
        run = file_run(api, ["-log-type=file", "-log-dir=" + logs, "-query-log=" + qlog],
                       workdir=workdir)
        lockdir = os.path.join(workdir, "lock")
        want = {os.path.join(logs, "%s_%d.log" % (NAME, HOST)): 0o640, qlog: 0o640,
                os.path.join(lockdir, "%s_%d" % (NAME, HOST)): 0o400, lockdir: 0o755}
        for path, mode in want.items():
            got = stat.S_IMODE(os.stat(path).st_mode)
            check(got == mode, "%s has mode %o, not %o" % (path, got, mode))
        run.close()
    finally:
        os.umask(old)
        api.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_case({name[5:]: fn for name, fn in globals().items()
                       if name.startswith("case_")}))
