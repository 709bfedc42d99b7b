"""Peers that misbehave on purpose, for the fault and secret tests of
nb-docdb-query: an API stand-in that answers with a chosen status, redirects,
stops answering after a number of requests or speaks TLS with a self-signed
certificate; aggregator listeners that can be stopped and started again (UDP
text lines, and binary frames over a Unix stream socket); and the Unix stream
listener under them that also stands in for the metrics agent's link.
"""
import gzip
import http.server
import os
import socket
import ssl
import struct
import subprocess
import threading
import time


class Api:
    """Records every request as (method, path, body text, headers).

    status: the HTTP status of every answer; redirect: answer 307 to a path
    that is recorded when anyone follows it; answer_first: answer that many
    requests, then accept and never answer; tls_dir: serve HTTPS with a
    self-signed certificate made there."""

    def __init__(self, status=200, redirect=False, answer_first=None, tls_dir=None):
        self.lock = threading.Lock()
        self.requests = []
        self.handshake_failures = 0
        self.release = threading.Event()  # lets hung requests go at the end
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _any(self):
                body = self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.headers.get("content-encoding") == "gzip":
                    body = gzip.decompress(body)
                with api.lock:
                    api.requests.append((self.command, self.path,
                                         body.decode("utf-8", "replace"), dict(self.headers)))
                    n = len(api.requests)
                if answer_first is not None and n > answer_first:
                    api.release.wait(600)
                    return
                if redirect and not self.path.startswith("/moved"):
                    self.send_response(307)
                    self.send_header("location", "/moved" + self.path)
                    self.send_header("content-length", "0")
                    self.end_headers()
                    return
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            do_GET = do_POST = do_PUT = do_DELETE = _any

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                with api.lock:
                    api.handshake_failures += 1

        self.http = Server(("127.0.0.1", 0), Handler)
        port = self.http.server_address[1]
        scheme = "http"
        if tls_dir is not None:
            cert, key = self_signed(tls_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.http.socket = ctx.wrap_socket(self.http.socket, server_side=True,
                                               do_handshake_on_connect=False)
            Handler.setup = _handshake_then(Handler.setup)
            scheme = "https"
        self.uri = "%s://127.0.0.1:%d/api" % (scheme, port)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def snapshot(self):
        with self.lock:
            return list(self.requests)

    def paths(self):
        return [p for _, p, _, _ in self.snapshot()]

    def close(self):
        self.release.set()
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


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class UdpAggregator:
    """Metrics on a fixed UDP port, as text lines or (binary) one frame per
    datagram; start() and stop() as often as wanted."""

    def __init__(self, port, binary=False):
        self.port = port
        self.binary = binary
        self.addr = "127.0.0.1:%d" % port
        self.lock = threading.Lock()
        self.records = []  # (name, value)
        self.sock = None

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", self.port))
        threading.Thread(target=self._read, args=(self.sock,), daemon=True).start()

    def stop(self):
        self.sock.close()
        self.sock = None

    def _read(self, sock):
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if self.binary:
                records = [(name, value) for name, value, _ in decode_frames(data)[0]]
            else:
                fields = [l.split() for l in data.decode("utf-8", "replace").split("\n") if l]
                records = [(f[-3], float(f[-2])) for f in fields]
            with self.lock:
                self.records.extend(records)

    def names(self):
        with self.lock:
            return [name for name, _ in self.records]

    def values(self):
        """(name, value) of every metric received so far."""
        with self.lock:
            return list(self.records)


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


class UnixListener:
    """A Unix stream listener at `path` that keeps every byte received, per
    accepted connection; stop() and start() again as often as wanted, drop()
    closes the current connections only."""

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
    """Binary frames over a Unix stream socket."""

    def names(self):
        return [r[0] for conn in self.snapshot() for r in decode_frames(conn)[0]]


def wait_until(cond, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()
