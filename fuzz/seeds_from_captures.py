"""Seed inputs for every fuzz target, cut from capture files.

    /usr/bin/python3 seeds_from_captures.py OUT_DIR CAPTURE...

Writes OUT_DIR/<target>/<name> for each target, in the input layout that
target's LLVMFuzzerTestOneInput reads (see the comment at the top of each
fuzz/<target>.cc): whole frames for packet_decode, the TCP payloads of flows
to or from port 27017 for the framing, OP_MSG, command parser, snappy and
zlib targets, and segment records for tcp_reassembly.
"""
import hashlib
import os
import struct
import sys
import zlib

PORT = 27017
# Link types the frame decoder's fuzz target selects with the low two bits of
# its first byte.
LINK_INDEX = {1: 0, 113: 1, 0: 2, 101: 3}
OP_COMPRESSED, OP_MSG, OP_QUERY = 2012, 2013, 2004


def read_capture(path):
    """Yields (link type, frame bytes) of a pcap or pcapng file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        link = struct.unpack_from("<I", data, 20)[0] & 0xFFFF
        at = 24
        while at + 16 <= len(data):
            caplen = struct.unpack_from("<I", data, at + 8)[0]
            yield link, data[at + 16:at + 16 + caplen]
            at += 16 + caplen
    elif magic == b"\x0a\x0d\x0d\x0a":
        links, at = [], 0
        while at + 12 <= len(data):
            btype, blen = struct.unpack_from("<II", data, at)
            if blen < 12:
                break
            if btype == 1:  # interface description
                links.append(struct.unpack_from("<H", data, at + 8)[0])
            elif btype == 6:  # enhanced packet
                iface, _, _, caplen = struct.unpack_from("<IIII", data, at + 8)
                yield links[iface], data[at + 28:at + 28 + caplen]
            at += blen


def tcp_of(link, frame):
    """(src, dst, sport, dport, seq, flags, payload) of an IPv4/IPv6 TCP frame, or None."""
    if link == 1:
        off, ethertype = 14, struct.unpack_from(">H", frame, 12)[0] if len(frame) >= 14 else 0
        if ethertype == 0x8100 and len(frame) >= 18:
            off, ethertype = 18, struct.unpack_from(">H", frame, 16)[0]
    elif link == 113:
        off, ethertype = 16, struct.unpack_from(">H", frame, 14)[0] if len(frame) >= 16 else 0
    elif link == 0:
        off = 4
        ethertype = 0x0800 if frame[4:5] and frame[4] >> 4 == 4 else 0x86DD
    else:
        off, ethertype = 0, 0x0800 if frame[:1] and frame[0] >> 4 == 4 else 0x86DD
    ip = frame[off:]
    if ethertype == 0x0800 and len(ip) >= 20 and ip[9] == 6:
        ihl = (ip[0] & 15) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        src, dst, tcp = ip[12:16], ip[16:20], ip[ihl:total]
    elif ethertype == 0x86DD and len(ip) >= 40 and ip[6] == 6:
        plen = struct.unpack_from(">H", ip, 4)[0]
        src, dst, tcp = ip[8:24], ip[24:40], ip[40:40 + plen]
    else:
        return None
    if len(tcp) < 20:
        return None
    sport, dport, seq = struct.unpack_from(">HHI", tcp, 0)
    doff = (tcp[12] >> 4) * 4
    return src, dst, sport, dport, seq, tcp[13], bytes(tcp[doff:])


def flows(captures):
    """Per connection to port 27017: (request bytes, reply bytes, segments), in capture order,
    where segments are (is_request, seq, flags, payload)."""
    conns = {}
    for path in captures:
        for link, frame in read_capture(path):
            t = tcp_of(link, frame)
            if t is None:
                continue
            src, dst, sport, dport, seq, flags, payload = t
            if dport == PORT:
                key, is_req = (path, src, sport, dst, dport), True
            elif sport == PORT:
                key, is_req = (path, dst, dport, src, sport), False
            else:
                continue
            c = conns.setdefault(key, {"req": {}, "rsp": {}, "segs": []})
            c["segs"].append((is_req, seq, flags, payload))
            if payload:
                c["req" if is_req else "rsp"].setdefault(seq, payload)
    for c in conns.values():
        yield (b"".join(p for _, p in sorted(c["req"].items())),
               b"".join(p for _, p in sorted(c["rsp"].items())), c["segs"])


def messages(stream):
    """Whole wire messages at the start of a direction's bytes."""
    at = 0
    while at + 16 <= len(stream):
        length = struct.unpack_from("<i", stream, at)[0]
        if length < 16 or at + length > len(stream):
            break
        yield stream[at:at + length]
        at += length


def bson_docs(msg):
    """The BSON documents a request carries: OP_MSG sections and OP_QUERY's query."""
    opcode = struct.unpack_from("<i", msg, 12)[0]
    body = msg[16:]
    if opcode == OP_MSG and len(body) >= 5:
        at = 4
        while at < len(body):
            kind = body[at]
            at += 1
            if at + 4 > len(body):
                break
            n = struct.unpack_from("<i", body, at)[0]
            if n < 5:
                break
            if kind == 0:
                yield body[at:at + n]
            at += n
    elif opcode == OP_QUERY and len(body) > 4:
        name_end = body.find(b"\0", 4)
        at = name_end + 1 + 8
        if name_end > 0 and at + 4 <= len(body):
            n = struct.unpack_from("<i", body, at)[0]
            yield body[at:at + n]


class Seeds:
    def __init__(self, out):
        self.out = out

    def add(self, target, data, cap=64):
        d = os.path.join(self.out, target)
        os.makedirs(d, exist_ok=True)
        if len(os.listdir(d)) >= cap:
            return
        with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


def reassembly_records(segs):
    """Segment records of the reassembly target: flags, seq/ack offsets packed as
    1000*hi+lo, payload length, a decoder action."""
    base = {True: None, False: None}
    out = b""
    for i, (is_req, seq, flags, payload) in enumerate(segs[:48]):
        if base[is_req] is None:
            base[is_req] = seq
        rel = (seq - base[is_req]) & 0xFFFFFFFF
        hi, lo = min(rel // 1000, 15), min(rel % 1000, 255)
        syn = 2 if flags & 0x02 else 0
        out += bytes([int(is_req) | syn, hi << 4, lo, 0, i & 0xFF, len(payload) % 64,
                      (i * 37) & 0xFF, 0xFF if flags & 0x01 else 0])
    return out


def main():
    out, captures = sys.argv[1], sys.argv[2:]
    s = Seeds(out)
    for path in captures:
        for n, (link, frame) in enumerate(read_capture(path)):
            if link in LINK_INDEX and n < 12:
                s.add("packet_decode", bytes([LINK_INDEX[link]]) + frame)
    for req, rsp, segs in flows(captures):
        if segs:
            s.add("tcp_reassembly", bytes([len(segs) % 8]) + reassembly_records(segs))
        if not req:
            continue
        reqs, rsps = list(messages(req)), list(messages(rsp))
        # Framing and the state machine: one request then its reply, read in
        # 1-byte, 64-byte and 128-byte segments.
        for q, r in list(zip(reqs, rsps))[:4]:
            for seg in (0, 63, 127):
                s.add("mongo_framing", bytes([1 | seg << 1]) + q + r)
        s.add("mongo_framing", bytes([0xFF]) + req[:4096])
        for q in reqs:
            opcode = struct.unpack_from("<i", q, 12)[0]
            if opcode == OP_MSG:
                s.add("mongo_opmsg", q[16:])
                s.add("mongo_opmsg", q[20:])
            if opcode == OP_COMPRESSED and len(q) > 25 and q[24] == 1:
                s.add("mongo_snappy", q[25:])
            for doc in bson_docs(q):
                for mode in (0, 1, 0x0B, 0x14):
                    s.add("digest_parser", bytes([mode]) + doc, cap=96)
        for r in rsps:
            opcode = struct.unpack_from("<i", r, 12)[0]
            if opcode == OP_MSG:
                s.add("mongo_opmsg", r[16:])
            if opcode == OP_COMPRESSED and len(r) > 25 and r[24] == 1:
                s.add("mongo_snappy", r[25:])
        for m in (reqs + rsps)[:8]:
            limit = len(m) - 16 + 1
            s.add("mongo_zlib", struct.pack(">H", min(limit, 0xFFFF)) + zlib.compress(m[16:]))
            s.add("mongo_zlib", struct.pack(">H", limit // 2) + zlib.compress(m[16:]))
    for t in sorted(os.listdir(out)):
        print("%-16s %d seeds" % (t, len(os.listdir(os.path.join(out, t)))))


if __name__ == "__main__":
    main()
