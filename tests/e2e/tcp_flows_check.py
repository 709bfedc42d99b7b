#!/usr/bin/python3
"""Payload bytes delivered by nb-docdb-digest's flows mode, per connection and
direction, against tshark's reading of the same capture.

tshark gives every TCP segment; the expected delivery is its payload less what the
connection tracker drops on purpose: bytes carried by SYN, FIN or RST segments,
segments of connections that were never opened (a response cannot open one),
retransmissions of the last segment of a turn, and responses that do not acknowledge
the requests seen. The flows handler consumes everything it is offered, so the
reassembly buffers are empty after every segment and those rules are all that apply.

usage: tcp_flows_check.py TOOL PCAP_DIR MODE...   (file captures, each capture mode)
       tcp_flows_check.py TOOL --live-check CAPTURE OUTPUT BINDING  (used by the live test)
"""
import json
import subprocess
import sys

# capture file -> bindings, extra tool arguments
CAPTURES = {
    "deepflow/mongo-msg.pcap": ("10.152.88.231:3717", []),
    "deepflow/mongo.pcap": ("10.50.1.133:27017", []),
    "mongoreplay/compressed.pcap": ("127.0.0.1:27017", []),
    "ndpi/mongo_false_positive.pcapng": ("251.182.120.32:443", []),
    "ndpi/mongodb.pcap": ("10.10.10.19:30000,10.10.10.11:27017,10.10.10.13:27017,"
                          "10.10.10.15:27017,10.10.10.17:27017", ["--vlan-level", "1"]),
    "packetbeat/mongo_3.0_session.pcap": ("0.0.0.0:27017", []),
    "packetbeat/mongo_one_row.pcap": ("0.0.0.0:27017", []),
    "packetbeat/mongodb_create_collection.pcap": ("172.17.0.7:27017", []),
    "packetbeat/mongodb_find.pcap": ("172.17.0.7:27017", []),
    "packetbeat/mongodb_insert_duplicate_key.pcap": ("0.0.0.0:27017,0.0.0.0:27018", []),
    "packetbeat/mongodb_inserts.pcap": ("172.17.0.7:27017", []),
    "packetbeat/mongodb_invalid_opcode_2269.pcap": ("0.0.0.0:27017", []),
    "packetbeat/mongodb_more_rows.pcap": ("0.0.0.0:27017", []),
    "packetbeat/mongodb_op_msg_opcode.pcap": ("0.0.0.0:9991", []),
    "packetbeat/mongodb_reply_request_reply.pcap": ("10.0.111.21:27017", []),
    "packetbeat/mongodb_use_db.pcap": ("172.17.0.7:27017", []),
}

FIN, SYN, RST, ACK = 0x001, 0x002, 0x004, 0x010
M32 = 0xFFFFFFFF


def endpoint(ip, port):
    return f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}"


def server_set(bindings):
    out = set()
    for b in bindings.split(","):
        ip, port = b.rsplit(":", 1)
        ip = ip.strip("[]")
        # A capture file matches wildcard bindings on the loopback addresses only.
        if ip == "0.0.0.0":
            ip = "127.0.0.1"
        elif ip == "::":
            ip = "::1"
        out.add(endpoint(ip, port))
    return out


def segments(capture):
    fields = ["ip.src", "ipv6.src", "tcp.srcport", "ip.dst", "ipv6.dst", "tcp.dstport",
              "tcp.seq_raw", "tcp.ack_raw", "tcp.len", "tcp.flags"]
    cmd = ["tshark", "-r", capture, "-Y", "tcp", "-T", "fields", "-E", "separator=\t",
           "-E", "occurrence=l"]
    for f in fields:
        cmd += ["-e", f]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        s4, s6, sp, d4, d6, dp, seq, ack, ln, flags = line.split("\t")
        yield (endpoint(s4 or s6, sp), endpoint(d4 or d6, dp), int(seq), int(ack),
               int(ln or 0), int(flags, 16))


def expected(capture, bindings):
    servers = server_set(bindings)
    conns = {}  # (client, server) -> state
    totals = {}  # (client, server) -> [request bytes, response bytes]
    for src, dst, seq, ack, ln, flags in segments(capture):
        req = dst in servers
        if not req and src not in servers:
            continue
        key = (src, dst) if req else (dst, src)
        c = conns.get(key)
        if flags & (FIN | RST):
            conns.pop(key, None)
            continue
        if c is None:
            if not ((ln > 0 or flags & SYN) and (req or flags & SYN)):
                continue
            c = conns[key] = {"ack": [0, 0], "seq": [0, 0], "pr": False, "nsn": 0}
            totals.setdefault(key, [0, 0])
        if ln == 0 and not flags & SYN:
            continue
        d = 0 if req else 1
        if ack != c["ack"][d] or (req and c["pr"]):
            if req or c["pr"]:
                c["pr"] = False
            c["ack"][d], c["seq"][d] = ack, seq
        elif seq == c["seq"][d] and seq != 0:
            continue  # retransmission
        else:
            c["seq"][d] = seq
        if flags & SYN:
            c["pr"] = False
            if req:
                c["nsn"] = (seq + 1) & M32
            continue
        if req:
            end = (seq + ln) & M32
            c["nsn"] = end if end < seq else max(c["nsn"], end)
            c["pr"] = False
            totals[key][0] += ln
        elif ack != c["nsn"]:
            c["pr"], c["nsn"] = False, 0
        else:
            c["pr"] = True
            totals[key][1] += ln
    return totals


def delivered(output):
    got = {}
    for line in output.splitlines():
        j = json.loads(line)
        if j["kind"] == "connection":
            k = (j["client"], j["server"])
            prev = got.get(k, [0, 0])
            got[k] = [prev[0] + j["request_bytes"], prev[1] + j["response_bytes"]]
    return got


def compare(name, want, got):
    ok = True
    for k in sorted(set(want) | set(got)):
        w, g = want.get(k, [0, 0]), got.get(k, [0, 0])
        if w != g:
            print(f"{name}: {k[0]} -> {k[1]}: want request/response bytes {w}, got {g}")
            ok = False
    if not want:
        print(f"{name}: no connection expected at all: the bindings are wrong")
        ok = False
    return ok


def main():
    tool = sys.argv[1]
    if sys.argv[2] == "--live-check":
        capture, output, binding = sys.argv[3:6]
        with open(output) as f:
            ok = compare("live", expected(capture, binding), delivered(f.read()))
        sys.exit(0 if ok else 1)
    pcap_dir = sys.argv[2]
    modes = sys.argv[3:] or ["sync"]
    ok = True
    for name, (bindings, args) in CAPTURES.items():
        path = f"{pcap_dir}/{name}"
        want = expected(path, bindings)
        for mode in modes:
            run = subprocess.run([tool, "flows", "--binding", bindings, "--capture-mode", mode,
                                  *args, path], capture_output=True, text=True)
            if run.returncode != 0:
                print(f"{name} ({mode}): exit {run.returncode}: {run.stderr}")
                ok = False
                continue
            ok = compare(f"{name} ({mode})", want, delivered(run.stdout)) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
