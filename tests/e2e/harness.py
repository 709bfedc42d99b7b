"""The end-to-end harness of nb-docdb-query: the agent started with the
arguments every run shares, local stand-ins for its peers, and waits on a
state. The end-to-end tests and the benchmarks that run the agent use it.

- wait_until(predicate, timeout, what): polls a state until it holds.
- Api: the monitoring API over HTTP or HTTPS; records every request and
  answers as the API does, or misbehaves on purpose (a status, redirects,
  answers that never come, a token it refuses).
- Aggregator: metrics over UDP, as text lines or binary frames, on a port
  that stays its own across stop() and start().
- UnixListener, UnixAggregator: a Unix stream listener (the metrics agent's
  link) and binary aggregator frames over it.
- Peers: an Api and an Aggregator together.
- agent_args(), Run: the agent's command line and one agent process with its
  own directories, its standard error kept for waits and checks.
- probe_capture(): waits until a live capture sees a port's traffic.

    /usr/bin/python3 harness.py AGENT [ARGS...]
runs AGENT with every "{AGGR}" and "{API}" in ARGS replaced by the stand-ins'
addresses (standard error passes through), then prints the metric lines and
API requests it sent and exits with the agent's status (scripts/demo).

    /usr/bin/python3 harness.py --https-api CERT KEY RECORD_FILE PORT
serves the API over HTTPS on 127.0.0.1:PORT until killed, recording every
request as one JSON line (method, path, headers, body in hex), for the C++
end-to-end tests of the API client. Its configuration answer is
{"debug":"true"}.
"""
import collections
import fcntl
import gzip
import http.server
import json
import os
import re
import shutil
import socket
import select
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HOST = 7
NAME = "nb-docdb-query"


def wait_until(predicate, timeout, what, run=None):
    """Polls `predicate` until it returns a true value, and returns that value.
    A predicate may also fail with AssertionError while the state is not there
    yet. After `timeout` seconds fails naming `what` it waited for (with the
    last failure, and the agent's log when `run` is given)."""
    deadline = time.monotonic() + timeout
    while True:
        last = None
        try:
            value = predicate()
            if value:
                return value
        except AssertionError as e:
            last = e
        if time.monotonic() >= deadline:
            text = "waited %.0f s for %s" % (timeout, what)
            if last is not None:
                text += ": " + str(last)
            if run is not None:
                text += "\n--- agent log:\n" + run.log()[-3000:]
            raise AssertionError(text)
        time.sleep(0.05)  # the polling interval


# --- the API --------------------------------------------------------------

Request = collections.namedtuple("Request", "method path body headers")


class Api:
    """The monitoring API. Records every request (method, path, body text,
    headers) and answers as the API does: the configuration calls with
    `config` as JSON, the rest with no body.

    status: the HTTP status of every answer; redirect: answer 307 to a path
    that is recorded when anyone follows it; answer_first: answer that many
    requests, then accept and never answer; delay: seconds before each answer;
    up: when False the socket listens but nobody accepts, like a black-holed
    API; token: answer 500 to requests without this bearer token; tls: a
    (certificate, key) pair or a directory to make a self-signed one in, to
    serve HTTPS; port: 0 for any free one; record: a file that gets one JSON
    line per request; keep_alive: answer in HTTP/1.1 and keep connections
    open (HTTP/1.0 closes each after its answer)."""

    def __init__(self, status=200, redirect=False, answer_first=None, delay=0.0, up=True,
                 config=None, token=None, tls=None, port=0, record=None, keep_alive=False):
        self.lock = threading.Lock()
        self.requests = []
        self.handshake_failures = 0
        self.release = threading.Event()  # lets hung requests go at the end
        self.config = {} if config is None else config
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def _any(self):
                raw = self.rfile.read(int(self.headers.get("content-length") or 0))
                body = gzip.decompress(raw) if self.headers.get("content-encoding") == "gzip" \
                    else raw
                with api.lock:
                    api.requests.append(Request(self.command, self.path,
                                                body.decode("utf-8", "replace"),
                                                dict(self.headers)))
                    n = len(api.requests)
                    if record is not None:
                        with open(record, "a") as f:
                            f.write(json.dumps({
                                "method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body_hex": raw.hex()}) + "\n")
                if answer_first is not None and n > answer_first:
                    api.release.wait(600)
                    return
                if delay:
                    api.release.wait(delay)
                if redirect and not self.path.startswith("/moved"):
                    self._answer(307, b"", [("location", "/moved" + self.path)])
                elif token is not None and self.headers.get("Authorization") != "Bearer " + token:
                    self._answer(500, b'{"error": "no"}')
                elif "/config" in self.path:  # the fetch and the report
                    self._answer(status, json.dumps(api.config).encode())
                else:
                    # Check-ins, events, digest uploads and configuration
                    # reports get no body, as from the API.
                    self._answer(status, b"")

            def _answer(self, code, reply, headers=()):
                try:
                    self.send_response(code)
                    for k, v in headers:
                        self.send_header(k, v)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the agent ended while its request was answered

            do_GET = do_POST = do_PUT = do_DELETE = _any

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                with api.lock:
                    api.handshake_failures += 1

        self.http = Server(("127.0.0.1", port), Handler)
        scheme = "http"
        if tls is not None:
            cert, key = self_signed(tls) if isinstance(tls, str) else tls
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.http.socket = ctx.wrap_socket(self.http.socket, server_side=True,
                                               do_handshake_on_connect=False)
            Handler.setup = _handshake_then(Handler.setup)
            scheme = "https"
        self.uri = "%s://127.0.0.1:%d/api" % (scheme, self.http.server_address[1])
        self.serving = up
        if up:
            threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def snapshot(self):
        with self.lock:
            return list(self.requests)

    def paths(self):
        return [r.path for r in self.snapshot()]

    def connections(self):
        """Connections to this API that the kernel has completed, accepted or
        not (an API that is not up accepts none)."""
        port = ":%04X" % self.http.server_address[1]
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return sum(1 for r in rows if r[1].endswith(port) and r[3] == "01")  # ESTABLISHED

    def close(self):
        self.release.set()
        if self.serving:
            self.http.shutdown()
        self.http.server_close()


def _handshake_then(setup):
    # The handshake runs on the request's own thread, so a client that refuses
    # the certificate fails one request without stalling the accept loop.
    def wrapped(self):
        self.request.do_handshake()
        setup(self)
    return wrapped


def self_signed(directory):
    cert, key = os.path.join(directory, "api.crt"), os.path.join(directory, "api.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


# --- the aggregator -------------------------------------------------------

def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def decode_frames(buf):
    """Splits a byte stream into binary aggregator frames; returns the list of
    (name, value, type) and the bytes of an incomplete last frame."""
    out = []
    while len(buf) >= 2:
        total = struct.unpack(">H", buf[:2])[0]
        if total < 16 or len(buf) < total:
            break
        frame, buf = buf[:total], buf[total:]
        count = struct.unpack(">H", frame[2:4])[0]
        pos = 16
        for _ in range(count):
            value, kind, n = struct.unpack(">dcB", frame[pos:pos + 10])
            out.append((frame[pos + 10:pos + 10 + n].decode(), value, kind.decode()))
            pos += 10 + n
    return out, buf


def metrics_sent(log):
    """The metrics the agent's aggregator sender says it sent (its counts are
    reset at each periodic report, so they add up), and its write errors."""
    counts = re.findall(r"cntMetrics=(\d+) .*cntWriteErrors=(\d+)", log)
    return sum(int(m) for m, _ in counts), sum(int(e) for _, e in counts)


class Aggregator:
    """Metrics over UDP on 127.0.0.1, as text lines or (binary) one frame per
    datagram. Listens from the start unless `listening` is False; stop() and
    start() as often as wanted, on the same port."""

    def __init__(self, binary=False, listening=True):
        self.binary = binary
        self.port = free_udp_port()
        self.uri = "127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.lines = []    # text lines, in arrival order
        self.records = []  # (name, value) of every metric
        self.sock = None
        if listening:
            self.start()

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The agent sends a second's metric lines in one burst: the default
        # receive buffer (208 KB) dropped datagrams of busy seconds on a loaded
        # machine. Forcing past the system maximum needs root.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33),
                                 64 << 20)
        except PermissionError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.bind(("127.0.0.1", self.port))
        threading.Thread(target=self._read, args=(self.sock,), daemon=True).start()

    def stop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _read(self, sock):
        while True:
            try:
                select.select([sock], [], [])
                # Read and kept under one lock: drained() sees a datagram
                # either queued or kept, never in between.
                with self.lock:
                    data = sock.recv(65536)
                    if self.binary:
                        lines = []
                        records = [(name, value) for name, value, _ in decode_frames(data)[0]]
                    else:
                        lines = [l for l in data.decode("utf-8", "replace").split("\n") if l]
                        records = [(f[-3], float(f[-2])) for f in (l.split() for l in lines)]
                    self.lines.extend(lines)
                    self.records.extend(records)
            except (OSError, ValueError):  # stopped
                return

    def drained(self):
        """True when no datagram waits to be read."""
        with self.lock:
            if self.sock is None:
                return True
            queued = fcntl.ioctl(self.sock.fileno(), termios.FIONREAD, struct.pack("i", 0))
            return struct.unpack("i", queued)[0] == 0

    def snapshot(self):
        """The text lines received so far."""
        with self.lock:
            return list(self.lines)

    def values(self):
        """(name, value) of every metric received so far."""
        with self.lock:
            return list(self.records)

    def names(self):
        return [name for name, _ in self.values()]

    def wait_all_sent(self, log, timeout=10):
        """Once the agent has ended, everything it sent is queued here: waits
        until it has been read, and fails if fewer metrics arrived than the
        agent's log (its text) says it sent."""
        tail = "\n--- agent log:\n" + log[-3000:]
        wait_until(self.drained, timeout, "the aggregator stand-in to read what is queued" + tail)
        sent, errors = metrics_sent(log)
        got = len(self.values())
        if errors or got < sent:
            raise AssertionError("the agent sent %d metrics (%d write errors), %d arrived%s"
                                 % (sent, errors, got, tail))


class UnixListener:
    """A Unix stream listener at `path` that keeps every byte received, per
    accepted connection; stop() and start() again as often as wanted, drop()
    closes the current connections only. It stands in for the metrics agent's
    link."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.received = []   # bytes per accepted connection
        self.conns = []
        self.listener = None

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(8)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()
        return self

    def stop(self):
        self.listener.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.drop()

    def drop(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.received)
                self.received.append(b"")
                self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn, index), daemon=True).start()

    def _read(self, conn, index):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received[index] += data

    def snapshot(self):
        with self.lock:
            return list(self.received)


class UnixAggregator(UnixListener):
    """Binary aggregator frames over a Unix stream socket."""

    @property
    def uri(self):
        return self.path

    def names(self):
        return [r[0] for conn in self.snapshot() for r in decode_frames(conn)[0]]


class Peers:
    """An API and a (UDP) aggregator stand-in; keyword arguments go to Api."""

    def __init__(self, binary=False, **api):
        self.api = Api(**api)
        self.aggr = Aggregator(binary=binary)

    def args(self, args):
        return [a.replace("{AGGR}", self.aggr.uri).replace("{API}", self.api.uri) for a in args]

    def close(self):
        self.api.close()
        self.aggr.stop()


# --- the agent ------------------------------------------------------------

def agent_args(agent, peers, workdir, extra, aggr_uri=None):
    """The agent's command line with the options every run shares: host id,
    token, the stand-ins' addresses, text metrics, its log on standard error
    and lock and run directories under `workdir`; `extra` comes last and so
    overrides any of them."""
    return [agent, "-host-id=%d" % HOST, "-api-token=e2e-token", "-api-uri=" + peers.api.uri,
            "-fetch-config=false", "-aggr-uri=" + (aggr_uri or peers.aggr.uri),
            "-aggr-bin-proto=false", "-log-type=stderr",
            "-lock-dir=" + os.path.join(workdir, "lock"),
            "-run-dir=" + os.path.join(workdir, "run")] + list(extra)


class Run:
    """One agent process with its own directories, talking to `peers` (to
    `aggr_uri` instead of their aggregator when given). user: run as that
    user id without capabilities; prefix: a command that runs the agent
    (unshare ...)."""

    def __init__(self, agent, peers, extra, aggr_uri=None, user=None, workdir=None, env=None,
                 preexec=None, prefix=None):
        # Short, under /tmp: Unix socket paths under the run directory must
        # stay under 108 bytes, whatever the build tree.
        self.dir = workdir or tempfile.mkdtemp(prefix="nb-e2e-", dir="/tmp")
        os.chmod(self.dir, 0o777)
        self.peers = peers
        self.args = agent_args(agent, peers, self.dir, extra, aggr_uri)
        if user is not None:
            self.args = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                         "--inh-caps=-all"] + self.args
        if prefix:
            self.args = prefix + self.args
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     env=dict(os.environ, **(env or {})), preexec_fn=preexec)

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=20):
        """Waits for a line matching `pattern` in the agent's log; fails at
        once if the agent ends without it."""
        def seen():
            if re.search(pattern, self.log()):
                return True
            if self.proc.poll() is not None and not re.search(pattern, self.log()):
                raise RuntimeError("the agent ended (status %d) without %r in its log:\n%s"
                                   % (self.proc.returncode, pattern, self.log()[-3000:]))
            return False
        wait_until(seen, timeout, "%r in the agent's log" % pattern, self)

    def wait(self, timeout=30):
        """The agent's exit status; fails (and kills it) if it has not ended
        within `timeout` seconds."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("agent did not end:\n" + self.log()[-3000:])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


SYN_TPUT = "agents.nb_docdb_query.connections.open.syn.tput"


def probe_capture(aggr, port, run=None, timeout=30):
    """Waits until a live capture of the agent sees traffic on `port`:
    connections opened and closed there without a message (which add no query
    event) until the aggregator gets a count of opened connections. Before
    that, operations of a client could go unseen while the capture is still
    being opened."""
    def seen():
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
        return any(name == SYN_TPUT and value > 0 for name, value in aggr.values())
    wait_until(seen, timeout, "the capture to see connections on port %d" % port, run)


def main():
    if sys.argv[1] == "--https-api":
        cert, key, record, port = sys.argv[2:6]
        Api(config={"debug": "true"}, tls=(cert, key), port=int(port), record=record,
            keep_alive=True)
        threading.Event().wait()
        return 0
    peers = Peers()
    proc = subprocess.Popen(peers.args(sys.argv[1:]), stderr=subprocess.PIPE, text=True,
                            errors="replace")
    log = []
    for line in proc.stderr:
        sys.stderr.write(line)
        log.append(line)
    status = proc.wait()
    wait_until(peers.aggr.drained, 10, "the aggregator stand-in to read what is queued")
    lines, requests = peers.aggr.snapshot(), peers.api.snapshot()
    sent, _ = metrics_sent("".join(log))
    if sent != len(lines):
        print("the agent sent %d metric lines, %d arrived" % (sent, len(lines)))
    print("\n== %d metric lines sent to the aggregator stand-in (first 40):" % len(lines))
    for l in lines[:40]:
        print("  " + l)
    print("\n== %d requests to the API stand-in:" % len(requests))
    for r in requests:
        print("  %s %s %s" % (r.method, r.path, r.body[:160].replace("\n", " ")))
    print("\nagent exit status: %d" % status)
    return status


if __name__ == "__main__":
    sys.exit(main())
