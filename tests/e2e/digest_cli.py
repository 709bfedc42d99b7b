#!/usr/bin/python3
"""nb-docdb-digest's command line: --help for the tool and each mode (status
0, one line per option with its default), bad arguments (usage, status 2),
"-" for standard input, where the report goes, and the progress line on
standard error, which shows only while standard error is a terminal and the
input is large or a stream.

usage: digest_cli.py NB_DOCDB_DIGEST PCAP_DIR WORK_DIR
"""
import os
import pty
import re
import struct
import subprocess
import sys
import threading

tool, pcaps, work = sys.argv[1:4]
failures = []
CAPTURE = os.path.join(pcaps, "packetbeat/mongo_3.0_session.pcap")
BINDING = ["--binding", "127.0.0.1:27017"]
MODES = ["flows", "events", "summary", "metrics", "report"]
# Every mode takes these; "report" takes --out and --top besides.
COMMON = ["binding", "device", "capture-mode", "max-conn", "stream-length-limit", "vlan-level",
          "vlan-id", "support-ipv6", "digest-sort", "digest-strip", "digest-tags",
          "tag-delimiters", "digest-pfx-collapse", "max-digest-length",
          "max-important-sample-length", "slow-query-time"]
PROGRESS_MIN = 64 << 20  # the size from which a file gets a progress line


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def run(*args, stdin=None):
    return subprocess.run([tool, *args], capture_output=True, stdin=stdin)


def option_lines(usage):
    """Option name -> its usage line."""
    return {m.group(1): line for line in usage.splitlines()
            if (m := re.match(r"\s+--([a-z0-9-]+)", line))}


def check_help():
    for args, mode in [(["--help"], ""), (["-h"], "")] + [([m, "--help"], m) for m in MODES] + [
            (["report", "--binding", "x", "--help"], "report")]:
        r = run(*args)
        what = " ".join(args)
        check(f"{what} status", r.returncode, 0)
        check(f"{what} stderr", r.stderr, b"")
        usage = r.stdout.decode()
        check(f"{what} usage line", usage.startswith("usage: nb-docdb-digest"), True)
        lines = option_lines(usage)
        want = COMMON + (["out", "top"] if mode in ("", "report") else []) + ["help"]
        check(f"{what} options", sorted(lines), sorted(want))
        for name, line in lines.items():
            if name != "help":
                check(f"{what} --{name} default", bool(re.search(r"\((default .+|required)", line)),
                      True)
        for m in MODES:
            check(f"{what} lists mode {m}", f"  {m} " in usage, mode in ("", m))


def check_bad_arguments():
    for args, why in [
        ([], "MODE is required"),
        (["--binding", "127.0.0.1:27017"], "MODE is required"),
        (["sideways", *BINDING, CAPTURE], 'unknown mode "sideways"'),
        (["summary", *BINDING, "--colour", "red", CAPTURE], "unknown option --colour"),
        (["summary", *BINDING, "--out", "x.html", CAPTURE], "unknown option --out"),
        (["summary", *BINDING, "--max-conn"], "option --max-conn needs a value"),
        (["report", *BINDING, "--top", "0", CAPTURE], "top must be 1 or more, not 0"),
        (["summary", *BINDING], "give exactly one capture FILE or --device NAME"),
    ]:
        r = run(*args)
        what = " ".join(args) or "no arguments"
        check(f"{what} status", r.returncode, 2)
        err = r.stderr.decode()
        check(f"{what} reason", err.startswith(f"nb-docdb-digest: {why}\n"), True)
        check(f"{what} usage", "\nusage: nb-docdb-digest" in err, True)
        check(f"{what} stdout", r.stdout, b"")


def check_stdin():
    from_file = run("summary", *BINDING, CAPTURE)
    for source in ["file", "pipe"]:
        if source == "file":
            with open(CAPTURE, "rb") as f:
                r = run("summary", *BINDING, "-", stdin=f)
        else:
            r = subprocess.run(f"cat '{CAPTURE}' | '{tool}' summary --binding 127.0.0.1:27017 -",
                               shell=True, capture_output=True)
        check(f"summary of standard input ({source}) status", r.returncode, 0)
        check(f"summary of standard input ({source})", r.stdout, from_file.stdout)


def check_report_out():
    """--out: the page to a file, to standard output with "-", and a path that
    cannot be written fails before the capture is read."""
    page = os.path.join(work, "page.html")
    r = run("report", *BINDING, "--out", page, CAPTURE)
    check("report --out FILE", (r.returncode, r.stdout), (0, f"report: {page}\n".encode()))
    r = run("report", *BINDING, "--out", "-", CAPTURE)
    check("report --out - status", r.returncode, 0)
    check("report --out -", r.stdout, open(page, "rb").read())
    bad = os.path.join(work, "no-such-dir", "page.html")
    r = run("report", *BINDING, "--out", bad, "/no-such-capture.pcap")
    check("report to an unwritable path", (r.returncode, r.stderr.decode()),
          (1, f"nb-docdb-digest: cannot write {bad}: No such file or directory\n"))


def large_capture(path):
    """Copies of the session, one after the other, each from its own client port,
    until the file is large enough for a progress line; returns the copies made."""
    data = open(CAPTURE, "rb").read()
    header, records, pos = data[:24], [], 24
    while pos < len(data):
        sec, usec, incl, orig = struct.unpack("<IIII", data[pos:pos + 16])
        records.append((sec, usec, orig, bytearray(data[pos + 16:pos + 16 + incl])))
        pos += 16 + incl
    span = records[-1][0] - records[0][0] + 1
    copies = 0
    with open(path, "wb") as f:
        f.write(header)
        size = 24
        while size < PROGRESS_MIN + (1 << 20):
            port = 1024 + copies % 60000
            chunk = bytearray()
            for sec, usec, orig, frame in records:
                ihl = (frame[14] & 0x0F) * 4
                tcp = 14 + ihl
                sport, dport = struct.unpack(">HH", frame[tcp:tcp + 4])
                at = tcp if dport == 27017 else tcp + 2
                frame[at:at + 2] = struct.pack(">H", port)
                chunk += struct.pack("<IIII", sec + copies * span, usec, len(frame), orig) + frame
            f.write(chunk)
            size += len(chunk)
            copies += 1
    return copies


def run_on_terminal(args, stdin=None):
    """Runs the tool with standard error on a pseudo-terminal; returns (status,
    stdout, what the terminal got)."""
    master, slave = pty.openpty()
    out_path = os.path.join(work, "stdout")
    with open(out_path, "wb") as out:
        p = subprocess.Popen([tool, *args], stdin=stdin, stdout=out, stderr=slave)
    got = bytearray()
    # The terminal is read while the tool runs (a full terminal would stop it).
    # Once it has ended, a mark written after its output shows that all of that
    # output has been read: the slave side stays open, so no read fails early.
    mark = b"<the tool ended>"

    def reader():
        while mark not in got:
            chunk = os.read(master, 65536)
            if not chunk:
                break
            got.extend(chunk)

    t = threading.Thread(target=reader)
    t.start()
    status = p.wait(timeout=120)
    os.write(slave, mark)
    t.join(timeout=60)
    os.close(slave)
    os.close(master)
    term = bytes(got).split(mark)[0].decode(errors="replace")
    # The terminal turns each newline into carriage return and newline.
    return status, open(out_path, "rb").read(), term.replace("\r\n", "\n")


# What a progress line looks like; other lines on standard error (notices
# about the capture) are not its business.
PROGRESS = re.compile(r"\rnb-docdb-digest: (?:(\d+)% of (\S+ MiB) read, )?(\d+) packets, "
                      r"(\d+) packets/s(?:, (\d+) events)?\x1b\[K(\n?)")


def progress_lines(term):
    """The progress lines in what a terminal got; fails on text that starts like one
    and is not."""
    lines = PROGRESS.findall(term)
    check("only well-formed progress lines", term.count("packets/s"), len(lines))
    return lines


def check_progress():
    # A small file on a terminal: no progress line.
    status, out, term = run_on_terminal(["summary", *BINDING, CAPTURE])
    check("small file on a terminal status", status, 0)
    check("small file on a terminal", "packets/s" in term, False)

    big = os.path.join(work, "large.pcap")
    copies = large_capture(big)
    events_per_copy = len(run("events", *BINDING, CAPTURE).stdout.splitlines())
    packets_per_copy = 71  # frames in the session
    # Standard error not a terminal: no progress line.
    r = run("summary", *BINDING, big)
    check("large file, stderr a pipe, status", r.returncode, 0)
    check("large file, stderr a pipe", b"packets/s" in r.stderr or b"\r" in r.stderr, False)

    # On a terminal: a line rewritten in place, ending with the whole file read.
    status, out, term = run_on_terminal(["summary", *BINDING, big])
    check("large file on a terminal status", status, 0)
    check("large file on a terminal: same summary", out, r.stdout)
    lines = progress_lines(term)
    check("large file progress lines", len(lines) >= 1, True)
    if lines:
        share, size, packets, rate, events, newline = lines[-1]
        check("final share", share, "100")
        check("file size", size, f"{os.path.getsize(big) / (1 << 20):.1f} MiB")
        check("final packets", int(packets), copies * packets_per_copy)
        check("a packet rate", int(rate) > 0, True)
        check("final events", int(events), copies * events_per_copy)
        # Only the final line ends the line; the others are rewritten in place.
        check("newlines", [l[5] for l in lines], [""] * (len(lines) - 1) + ["\n"])

    # A stream on standard input: packets and events, no share.
    with open(CAPTURE, "rb") as f:
        pipe = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
        status, out, term = run_on_terminal(["events", *BINDING, "-"], stdin=pipe.stdout)
        pipe.wait()
    check("stream on a terminal status", status, 0)
    lines = progress_lines(term)
    check("stream progress lines", len(lines) >= 1, True)
    if lines:
        share, size, packets, rate, events, newline = lines[-1]
        check("stream: no share", share, "")
        check("stream packets", int(packets), packets_per_copy)
        check("stream events", int(events), events_per_copy)
        check("stream final newline", newline, "\n")


def main():
    os.makedirs(work, exist_ok=True)
    check_help()
    check_bad_arguments()
    check_stdin()
    check_report_out()
    check_progress()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
