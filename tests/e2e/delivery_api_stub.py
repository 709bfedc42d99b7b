#!/usr/bin/env python3
"""An HTTPS stand-in for the monitoring API used by the delivery end-to-end
tests. It records every request as one JSON line (method, path, headers,
body in base64) and answers 200 with "{}" (GET .../config answers a small
option map). Usage: delivery_api_stub.py CERT KEY RECORD_FILE PORT; serves on
127.0.0.1:PORT until killed."""
import http.server
import json
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(self.server.record_file, "a") as f:
            f.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body_hex": body.hex(),
            }) + "\n")
        reply = b'{"debug":"true"}' if self.command == "GET" and self.path.endswith("/config") else b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, *args):
        pass


def main():
    cert, key, record, port = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.record_file = record
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
