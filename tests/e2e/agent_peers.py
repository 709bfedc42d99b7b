"""Local stand-ins for the agent's peers: the aggregator (UDP text lines) and
the monitoring API (plain HTTP; records every request and answers as the API
does: {} to the configuration fetch and report, no body to the rest). Used
by the agent's end-to-end tests and by scripts/demo.

    /usr/bin/python3 agent_peers.py AGENT [ARGS...]
runs AGENT with every "{AGGR}" and "{API}" in ARGS replaced by the stand-ins'
addresses, then prints the metric lines and API requests it sent and exits
with the agent's status.
"""
import gzip
import http.server
import json
import socket
import subprocess
import sys
import threading


class Peers:
    def __init__(self, api_delay=0.0, api_up=True):
        self.lock = threading.Lock()
        self.lines = []      # metric lines, in arrival order
        self.requests = []   # (method, path, decoded body)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The agent sends a second's metric lines in one burst: the default
        # receive buffer (208 KB) dropped datagrams of busy seconds on a loaded
        # machine. Forcing past the system maximum needs root.
        try:
            self.udp.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 64 << 20)
        except PermissionError:
            self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.udp.bind(("127.0.0.1", 0))
        self.aggr = "127.0.0.1:%d" % self.udp.getsockname()[1]
        threading.Thread(target=self._read_udp, daemon=True).start()
        peers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _any(self):
                body = self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.headers.get("content-encoding") == "gzip":
                    body = gzip.decompress(body)
                with peers.lock:
                    peers.requests.append((self.command, self.path, body.decode("utf-8", "replace")))
                if api_delay:
                    threading.Event().wait(api_delay)
                # Only the configuration calls have a reply to decode; check-ins,
                # features, events, profiles and digest uploads get none.
                reply = b"{}" if "/config" in self.path else b""
                try:
                    self.send_response(200)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the agent ended while its request was answered

            do_GET = do_POST = do_PUT = do_DELETE = _any

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.api = "http://127.0.0.1:%d/api" % self.http.server_address[1]
        if api_up:
            threading.Thread(target=self.http.serve_forever, daemon=True).start()
        # When down, the socket is bound and listening but nobody answers:
        # connections hang like a black-holed API.

    def _read_udp(self):
        while True:
            data = self.udp.recv(65536)
            with self.lock:
                self.lines.extend(l for l in data.decode("utf-8", "replace").split("\n") if l)

    def snapshot(self):
        with self.lock:
            return list(self.lines), list(self.requests)

    def args(self, args):
        return [a.replace("{AGGR}", self.aggr).replace("{API}", self.api) for a in args]


def main():
    peers = Peers()
    cmd = peers.args(sys.argv[1:])
    status = subprocess.run(cmd).returncode
    threading.Event().wait(0.5)
    lines, requests = peers.snapshot()
    print("\n== %d metric lines sent to the aggregator stand-in (first 40):" % len(lines))
    for l in lines[:40]:
        print("  " + l)
    print("\n== %d requests to the API stand-in:" % len(requests))
    for method, path, body in requests:
        print("  %s %s %s" % (method, path, body[:160].replace("\n", " ")))
    print("\nagent exit status: %d" % status)
    return status


if __name__ == "__main__":
    sys.exit(main())
