#!/usr/bin/python3
"""Local stand-in for the parameter store and the EC2 instance-metadata service.

Every parameter-store request must carry a Signature V4 that botocore, given
the expected key and secret, computes identically; otherwise the reply is the
service's InvalidSignatureException. Parameters come from a JSON file
({"Name": "Value", ...}) and are served two per page, in name order, for every
name that starts with the requested path (so a parameter named exactly like the
path is served too). Paths with special replies:
  /empty/   a 200 reply with no body
  /repeat/  one parameter and the same continuation token on every page

The instance-metadata side hands out a session token and a role whose
credentials are the expected key and secret with session token "imds-session".

Usage: config_aws_standin.py KEY SECRET REGION PARAMS_JSON
Prints the listening port on its first line of output.
"""
import http.server
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

KEY, SECRET, REGION, PARAMS_FILE = sys.argv[1:5]
with open(PARAMS_FILE) as f:
    PARAMS = json.load(f)
PAGE = 2
IMDS_TOKEN = "imds-token-1"
IMDS_SESSION = "imds-session"


def expected_signature(handler, body):
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return None, "no AWS4-HMAC-SHA256 authorization"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    credential = fields["Credential"].split("/")
    if credential[0] != KEY or credential[2] != REGION or credential[3] != "ssm":
        return None, "unexpected credential scope " + fields["Credential"]
    signed = fields["SignedHeaders"].split(";")
    headers = {h: handler.headers[h] for h in signed if handler.headers.get(h) is not None}
    token = handler.headers.get("X-Amz-Security-Token")
    if token is not None and "x-amz-security-token" not in signed:
        return None, "session token not signed"
    host = handler.headers["Host"]
    request = AWSRequest(method="POST", url="http://%s%s" % (host, handler.path),
                         headers=headers, data=body)
    request.context["timestamp"] = handler.headers["X-Amz-Date"]
    signer = SigV4Auth(Credentials(KEY, SECRET, token), "ssm", REGION)
    canonical = signer.canonical_request(request)
    string_to_sign = signer.string_to_sign(request, canonical)
    return (signer.signature(string_to_sign, request) == fields["Signature"],
            "signature mismatch")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/x-amz-json-1.1"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self.path == "/latest/api/token" and self.headers.get(
                "X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(200, IMDS_TOKEN, "text/plain")
        self.reply(400, "", "text/plain")

    def do_GET(self):
        if self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
            return self.reply(401, "", "text/plain")
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path == base:
            return self.reply(200, "test-role\n", "text/plain")
        if self.path == base + "test-role":
            return self.reply(200, json.dumps({
                "Code": "Success", "AccessKeyId": KEY, "SecretAccessKey": SECRET,
                "Token": IMDS_SESSION, "Expiration": "2099-01-01T00:00:00Z"}), "text/plain")
        self.reply(404, "", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        ok, why = expected_signature(self, body)
        if not ok:
            return self.reply(400, json.dumps(
                {"__type": "InvalidSignatureException", "message": why}))
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.reply(400, json.dumps({"__type": "UnknownOperationException"}))
        req = json.loads(body)
        if req.get("WithDecryption") is not True or req.get("Recursive") is not False:
            return self.reply(400, json.dumps(
                {"__type": "ValidationException", "message": "decryption on, not recursive"}))
        path = req["Path"]
        if path == "/empty/":
            return self.reply(200, b"")
        if path == "/repeat/":
            return self.reply(200, json.dumps({
                "Parameters": [{"Name": "/repeat/vlan-level", "Value": "3", "Type": "String"}],
                "NextToken": "same"}))
        names = sorted(n for n in PARAMS if n.startswith(path))
        start = int(req.get("NextToken", "0"))
        page = names[start:start + PAGE]
        out = {"Parameters": [{"Name": n, "Value": PARAMS[n], "Type": "SecureString"}
                              for n in page]}
        if start + PAGE < len(names):
            out["NextToken"] = str(start + PAGE)
        self.reply(200, json.dumps(out))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
