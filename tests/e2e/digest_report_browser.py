#!/usr/bin/python3
"""nb-docdb-digest's report mode, loaded in a real browser (headless Chromium).

For each capture: the page is written, Chromium loads it from disk and dumps
its DOM; the digest table has one row per row of `summary` with the same
figures, errors by code, clients and users count the operations of `events`,
the timeline has one point per second of the capture (idle seconds
included) with the operations and errors `metrics` reports for that second,
and the page logs nothing on the browser console (a probe page that does log
shows that the console is read). A screenshot of each page is left in
OUT_DIR. The page of a capture full of credentials shows none of them.

usage: digest_report_browser.py NB_DOCDB_DIGEST PCAP_DIR OUT_DIR
"""
import base64
import collections
import html
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

tool, pcaps, out_dir = sys.argv[1:4]
failures = []

# capture, server endpoint
CAPTURES = [
    ("packetbeat/mongo_3.0_session.pcap", "127.0.0.1:27017"),  # 79 seconds, most of them idle
    ("recorded/pymongo_plain.pcap", "127.0.0.1:44879"),  # many digests, failed operations
]


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def chromium(*args):
    """Runs headless Chromium offline with a fresh profile; returns (stdout, stderr)."""
    browser = shutil.which("chromium")
    if browser is None:
        sys.exit("chromium is not installed (scripts/install-deps installs it)")
    profile = tempfile.mkdtemp(prefix="nb-report-chromium-")
    try:
        run = subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
             "--enable-logging=stderr", "--v=0", f"--user-data-dir={profile}", *args],
            capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return run.stdout, run.stderr


def console_lines(stderr):
    return [l for l in stderr.splitlines() if ":CONSOLE" in l]


class Dom(html.parser.HTMLParser):
    """The parts of the page the checks read."""

    def __init__(self):
        super().__init__()
        self.digest_rows = []  # one dict per tr.digest: class of a cell -> its text
        self.svg = None         # attributes of svg.timeline
        self.ops_lines = []     # attributes of the ops polylines
        self.titles = []        # tooltip texts of the timeline
        self.tables = {}        # errors, clients, users: the cell texts of each body row
        self._table = None
        self._table_row = None
        self._row = None
        self._cell = None
        self._in_title = False
        self._in_hovers = False
        self._depth_code = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = a.get("class", "").split()
        if tag == "table" and classes and classes[0] in ("errors", "clients", "users"):
            self._table = classes[0]
            self.tables[self._table] = []
        elif tag == "tr" and self._table:
            self._table_row = []
        elif tag == "td" and self._table_row is not None:
            self._table_row.append("")
        elif tag == "tr" and "digest" in classes:
            self._row = {}
        elif tag == "td" and self._row is not None:
            self._cell = [c for c in classes if c != "n"]
            self._text = ""
        elif tag == "code" and self._row is not None and self._cell == ["digest"]:
            self._depth_code += 1
        elif tag == "svg" and "timeline" in classes:
            self.svg = a
        elif tag == "polyline" and a.get("data-series") == "ops":
            self.ops_lines.append(a)
        elif tag == "g" and "hovers" in classes:
            self._in_hovers = True
        elif tag == "title" and self._in_hovers:
            self._in_title = True
            self.titles.append("")

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = None
        elif tag == "tr" and self._table_row is not None:
            if self._table_row:  # not the header
                self.tables[self._table].append([c.strip() for c in self._table_row])
            self._table_row = None
        elif tag == "tr" and self._row is not None:
            self.digest_rows.append(self._row)
            self._row = None
        elif tag == "td" and self._cell is not None and self._row is not None:
            if self._cell:
                self._row.setdefault(self._cell[0], self._text.strip())
            self._cell = None
        elif tag == "code":
            self._depth_code = max(0, self._depth_code - 1)
        elif tag == "title":
            self._in_title = False
        elif tag == "svg":
            self._in_hovers = False

    def handle_data(self, data):
        if self._table_row:
            self._table_row[-1] += data
        if self._cell is not None and (self._cell != ["digest"] or self._depth_code):
            self._text += data
        if self._in_title:
            self.titles[-1] += data


def payload_seconds(pcap, port):
    """The whole seconds from the first to the last frame carrying TCP payload to
    or from the port (Ethernet, IPv4): the span the decoders see."""
    data = open(pcap, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    pos, seconds = 24, []
    while pos + 16 <= len(data):
        sec, _, incl, _ = struct.unpack(end + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack(">H", frame[16:18])[0]
        tcp = frame[14 + ihl:]
        sport, dport = struct.unpack(">HH", tcp[:4])
        offset = (tcp[12] >> 4) * 4
        if port in (sport, dport) and total - ihl - offset > 0:
            seconds.append(sec)
    return min(seconds), max(seconds)


def run_tool(*args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def check_capture(pcap, binding):
    name = os.path.splitext(os.path.basename(pcap))[0]
    path = os.path.join(pcaps, pcap)
    page = os.path.abspath(os.path.join(out_dir, name + ".html"))
    out = run_tool("report", "--binding", binding, "--out", page, path)
    check(f"{name} report output", out, f"report: {page}\n")

    dom_text, log = chromium("--dump-dom", "file://" + page)
    check(f"{name} console messages", console_lines(log), [])
    dom = Dom()
    dom.feed(dom_text)

    summary = run_tool("summary", "--binding", binding, path).splitlines()[1:]
    want_rows = [tuple(l.split(None, 5)) for l in summary]
    got_rows = [(r.get("count"), r.get("total"), r.get("mean"), r.get("p99"), r.get("errors"),
                 r.get("digest")) for r in dom.digest_rows]
    check(f"{name} digest rows", got_rows, want_rows)

    first, last = payload_seconds(path, int(binding.rsplit(":", 1)[1]))
    seconds = last - first + 1
    if dom.svg is None:
        failures.append(f"{name}: no timeline chart")
        return
    check(f"{name} chart seconds", dom.svg.get("data-seconds"), str(seconds))
    check(f"{name} ops lines", len(dom.ops_lines), 1)
    for line in dom.ops_lines:
        check(f"{name} ops points", len(line.get("points", "").split()), seconds)
    check(f"{name} tooltips", len(dom.titles), seconds)

    # One connection for each that the sniffer opened, as its connection events
    # (in `flows`) tell.
    flows = [json.loads(l) for l in run_tool("flows", "--binding", binding, path).splitlines()]
    opened = sum(1 for f in flows if f["kind"] == "event" and f["event"].startswith("open."))
    with open(page, encoding="utf-8") as f:
        shown = re.search(r"Connections</dt><dd>(\d+)</dd>", f.read())
    check(f"{name} connections", shown and int(shown.group(1)), opened)

    # Errors by code, clients and users add up to the events.
    events = [json.loads(l) for l in run_tool("events", "--binding", binding, path).splitlines()]
    codes = collections.Counter(e["error"] for e in events if e["error"])
    check(f"{name} errors by code", {r[0]: int(r[1]) for r in dom.tables.get("errors", [])},
          dict(codes))
    hosts = collections.Counter(e["origin"].rsplit(":", 1)[0] for e in events)
    check(f"{name} clients", {r[0]: int(r[2]) for r in dom.tables.get("clients", [])},
          dict(hosts))
    users = collections.Counter(e["user"] for e in events if e["user"])
    check(f"{name} users", {r[0]: int(r[1]) for r in dom.tables.get("users", [])}, dict(users))

    # Per second, the figures of the metrics mode: its tick at S + 1 counts second S.
    totals = {}
    for l in run_tool("metrics", "--binding", binding, path).splitlines():
        tick, metric, value, _ = l.split(" ")
        totals[(int(tick) - 1, metric)] = float(value)
    for i, title in enumerate(dom.titles):
        s = first + i
        ops = totals.get((s, "host.totals.queries.tput"), 0)
        errors = totals.get((s, "host.totals.queries.errors.tput"), 0)
        check(f"{name} second {s} operations", f"{ops:.0f} operations" in title, True)
        check(f"{name} second {s} errors", title.endswith(f", {errors:.0f} errors"), True)
        p99 = totals.get((s, "host.totals.queries.p99_latency_us"))
        if p99:
            check(f"{name} second {s} p99", f"p99 {p99 / 1000:.3f} ms" in title, True)

    shot = os.path.join(out_dir, name + ".png")
    if os.path.exists(shot):
        os.remove(shot)
    _, log = chromium(f"--screenshot={shot}", "--window-size=1280,2200", "file://" + page)
    check(f"{name} screenshot written", os.path.exists(shot) and os.path.getsize(shot) > 10000,
          True)


def check_credentials():
    """The page of a capture full of credentials shows none of them: sample and
    operation texts are rendered with their credential fields masked."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from clients_workloads import SECRETS
    path = os.path.join(pcaps, "recorded/pymongo_credentials.pcap")
    page = html.unescape(run_tool("report", "--binding", "127.0.0.1:40703", "--out", "-", path))
    plain = base64.b64encode(b"\0dave\0" + SECRETS["plain"].encode()).decode()
    for secret in [*SECRETS.values(), plain]:
        check(f"credentials page without {secret}", secret in page, False)
    check("credentials page shows masked fields", '"******"' in page, True)


def main():
    os.makedirs(out_dir, exist_ok=True)
    # The console is read: a page that logs an error shows it.
    probe = os.path.join(out_dir, "console-probe.html")
    with open(probe, "w") as f:
        f.write("<!DOCTYPE html><script>console.error('probe-error')</script>")
    _, log = chromium("--dump-dom", "file://" + os.path.abspath(probe))
    check("probe page console", any("probe-error" in l for l in console_lines(log)), True)

    for pcap, binding in CAPTURES:
        check_capture(pcap, binding)
    check_credentials()
    for f in failures:
        print("FAIL", f)
    print(f"screenshots in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
