#!/usr/bin/python3
"""Runs nb-docdb-query through every start-up exit status its option checks can
give, and through the API configuration fetch against a local API stand-in.

Usage: config_exit_status.py PATH_TO_BINARY
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Api  # noqa: E402

BINARY = None
TOKEN = "tok-3e1f9a"
SCRATCH = tempfile.mkdtemp(prefix="config_exit_status_")
# Enough for every check to pass with neither a privileged capture nor a log
# file; whatever runs after the checks stays on loopback and in SCRATCH.
BASE = ["-host-id=7", "-dump-file=/nonexistent.pcap", "-api-token=" + TOKEN,
        "-fetch-config=false", "-log-type=stderr", "-binding=127.0.0.1:27017",
        "-api-uri=http://127.0.0.1:1/api", "-lock-dir=" + SCRATCH, "-run-dir=" + SCRATCH]
# Logged once every check has passed, when the agent starts its work.
STARTED = " starting, binding to "


def run(args, env=None, user=None):
    cmd = [BINARY] + args
    if user is not None:
        cmd = ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
               "--inh-caps=-all", "--bounding-set=-all"] + cmd
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full_env.update(env or {})
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=full_env,
                       cwd=tempfile.gettempdir())
    return p.returncode, p.stdout, p.stderr


class ExitStatus(unittest.TestCase):
    def check(self, args, status, message, env=None, user=None):
        """status None: the checks passed (whatever the run after them gives)."""
        rc, out, err = run(args, env, user)
        if status is None:
            self.assertIn(STARTED, err, args)
        else:
            self.assertEqual(rc, status, "%s\nstdout: %s\nstderr: %s" % (args, out[:500], err))
        if message:
            self.assertIn(message, err, args)
        self.assertNotIn(TOKEN, out + err, "the API token must never be shown")
        return out, err

    def test_informational_flags_exit_zero(self):
        cases = [
            (["-version"], "nb-docdb-query version 1.8.429\n"),
            (["-build-version"], "\n"),
            (["-help"], "nb-docdb-query is "),
            (["-h"], "nb-docdb-query is "),
            (["-help-json"], '{"name":"nb-docdb-query","version":"1.8.429",'),
            (["-help-secret", "-host-id=1"], "  -digest-sort=\"aggressive\""),
            (["-license", "-host-id=1"], "nb-docdb-query\n"),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                rc, out, err = run(args + ["-api-token=" + TOKEN])
                self.assertEqual(rc, 0, err)
                if start == "\n":
                    self.assertEqual(out, start)
                else:
                    self.assertTrue(out.startswith(start) or start in out, out[:200])
                self.assertNotIn(TOKEN, out)

    def test_help_hides_what_help_secret_shows(self):
        _, help_out, _ = run(["-help"])
        _, secret_out, _ = run(["-help-secret", "-host-id=1"])
        for hidden in ["digest-sort", "capture-mode", "dry-run", "tag-blacklist", "license"]:
            self.assertNotIn("\n  -%s=" % hidden, help_out)
            self.assertIn("\n  -%s=" % hidden, secret_out)
        self.assertIn('  -api-token                   "<sensitive>"', help_out)

    def test_help_shows_values_from_every_source(self):
        conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        json.dump({"vlan-id": "4"}, conf)
        conf.close()
        try:
            _, out, _ = run(["-help", "-max-conn=12", "-config-file=" + conf.name],
                            env={"NB_VLAN_LEVEL": "3"})
        finally:
            os.unlink(conf.name)
        self.assertIn('  -max-conn                    "12"\n', out)
        self.assertIn('  -vlan-level                  "3"\n', out)
        self.assertIn('  -vlan-id                     "4"\n', out)

    def test_option_errors_exit_one(self):
        cases = [
            (["-no-such-option"], "flag provided but not defined: -no-such-option"),
            (["-max-conn=abc"], 'invalid value "abc" for flag -max-conn: parse error'),
            (["-digest-tags=all"], 'invalid value "all" for flag -digest-tags: value not allowed'),
            (["-api-token=" + TOKEN], "host-id flag required."),
            (BASE + ["-max-conn=0"], "max-conn"),
            (BASE + ["-max-conn=4294967295"], "max-conn"),
            (BASE + ["-stream-length-limit=-1"], "stream-length-limit"),
            (BASE + ["-max-tag-slots=2000000"], "max-tag-slots must be between 0 and "),
            (BASE + ["-sample-rate-limit=2000000"], "sample-rate-limit must be at most "),
            (BASE + ["-log-type=journal"], "illegal value for --log-type:journal"),
            ([a for a in BASE if not a.startswith("-binding")], "binding flag required."),
            (BASE[:-1] + ["-binding=nonsense"], "invalid binding nonsense"),
            (BASE + ["-capture-mode=fast"], "Unknown capture mode"),
            (BASE + ["-query-whitelist-pattern=("], "Invalid whitelist pattern: "),
            (BASE + ["-query-audit-pattern=[z-a]"], "Invalid audit pattern: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, 1, message)

    def test_config_file_named_but_missing_exits_one(self):
        self.check(["-config-file=/nonexistent/agent.conf", "-version"], 1,
                   "open /nonexistent/agent.conf: no such file or directory")

    def test_capture_mode_any_case_passes(self):
        self.check(BASE + ["-capture-mode=ASYNC"], None, "")

    def test_interface_bindings_skip_invalid_items(self):
        self.check(BASE + ["-binding-add-interfaces=.*:27018,bad,lo:0"], None,
                   'parseIfaceBinding: invalid interface/port in ".*:27018,bad,lo:0"; result=[')

    def test_missing_token_exits_three(self):
        self.check(["-host-id=7", "-dump-file=/x.pcap"], 3, "[FATAL] pid[")
        self.check(["-host-id=7", "-dump-file=/x.pcap"], 3, "api-token flag required.")

    def test_bad_proxy_exits_four(self):
        self.check(["-host-id=7", "-dump-file=/x.pcap", "-api-token=" + TOKEN,
                    "-proxy-uri=ftp://proxy:21"], 4, "bad proxy:")

    def test_failed_config_fetch_exits_seven(self):
        self.check(["-host-id=7", "-dump-file=/x.pcap", "-api-token=" + TOKEN,
                    "-api-uri=http://127.0.0.1:1/api"], 7, "failed to get config from the API:")

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0,
                         "needs root to drop to an unprivileged user")
    def test_no_capture_privileges_exits_nine_before_the_token_check(self):
        self.check(["-host-id=7"], 9, "need to run as root / elevated admin", user="65534")

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0,
                         "needs root to drop to an unprivileged user")
    def test_capture_helper_permissions(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            helper = os.path.join(d, "helper")
            with open(helper, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(helper, 0o755)  # others may run it: refused
            self.check(["-host-id=7", "-pcap-helper=" + helper], 9,
                       'pcap-helper "%s" invalid: ' % helper, user="65534")
            os.chmod(helper, 0o750)  # accepted; the token check comes next
            self.check(["-host-id=7", "-pcap-helper=" + helper], 3,
                       "api-token flag required.", user="65534")


class ConfigFetch(unittest.TestCase):
    """The configuration fetch from an API stand-in that refuses (500) any
    token but TOKEN."""

    @classmethod
    def setUpClass(cls):
        cls.server = Api(token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def args(self, *extra):
        return ([a for a in BASE if a != "-fetch-config=false"] + ["-api-uri=" + self.server.uri]
                + list(extra))

    def test_api_values_fill_only_unset_options(self):
        # max-conn 0 from the API is refused at the limit check, so whether it
        # was applied shows in the exit status.
        self.server.config = {"max-conn": "0"}
        rc, _, err = run(self.args())
        self.assertEqual(rc, 1, err)
        self.assertIn("max-conn", err)
        rc, _, err = run(self.args("-max-conn=5"))
        self.assertIn(STARTED, err)
        self.assertIn("maxConn=5", err)
        rc, _, err = run(self.args(), env={"NB_MAX_CONN": "6"})
        self.assertIn(STARTED, err)
        self.assertIn("/api/v2/hosts/7/agents/nb-docdb-query/config", self.server.paths())
        self.assertNotIn(TOKEN, err)

    def test_refused_token_exits_seven(self):
        rc, _, err = run([a.replace(TOKEN, "wrong") for a in self.args()])
        self.assertEqual(rc, 7, err)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
