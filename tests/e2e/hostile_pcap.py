"""Capture files of hostile traffic, built field by field: Ethernet, IPv4, TCP
and MongoDB wire messages, written as classic pcap records.

A `Capture` collects frames; `Conn` plays one TCP connection into it (a
handshake, payloads each way cut into segments, FIN or RST), keeping both
sides' sequence numbers so that tests can also send segments out of order or
twice.
"""
import struct

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
SERVER = ("10.0.0.5", 27017)

SYN, FIN, RST, PSH, ACK = 0x02, 0x01, 0x04, 0x08, 0x10


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def frame(src, dst, seq, ack, flags, payload=b""):
    """An Ethernet/IPv4/TCP frame from src to dst ((address, port) pairs)."""
    tcp = struct.pack(">HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0,
                     ip4(src[0]), ip4(dst[0]))
    eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
    return eth + ip + tcp + payload


class Capture:
    """Records in memory, written out by `save`; `snaplen` cuts longer frames."""

    def __init__(self, snaplen=262144):
        self.snaplen = snaplen
        self.records = []
        self.usec = 0

    def add(self, data, gap_us=100):
        self.usec += gap_us
        self.records.append((self.usec, data))

    def header(self):
        return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, self.snaplen, 1)

    def record(self, usec, data):
        cut = data[:self.snaplen]
        return struct.pack("<IIII", 1700000000 + usec // 1000000, usec % 1000000, len(cut),
                           len(data)) + cut

    def save(self, path, cut_last_record_at=None):
        """Writes the file; `cut_last_record_at` ends it that many bytes into the last record."""
        with open(path, "wb") as f:
            f.write(self.header())
            for i, (usec, data) in enumerate(self.records):
                rec = self.record(usec, data)
                if cut_last_record_at is not None and i == len(self.records) - 1:
                    rec = rec[:cut_last_record_at]
                f.write(rec)
        return path


class Conn:
    """One client connection to SERVER, played into a Capture."""

    def __init__(self, cap, client, server=SERVER, isn=1000, server_isn=50000):
        self.cap, self.client, self.server = cap, client, server
        self.cseq, self.sseq = isn, server_isn

    def open(self):
        self.cap.add(frame(self.client, self.server, self.cseq, 0, SYN))
        self.cap.add(frame(self.server, self.client, self.sseq, self.cseq + 1, SYN | ACK))
        self.cseq += 1
        self.sseq += 1
        self.cap.add(frame(self.client, self.server, self.cseq, self.sseq, ACK))
        return self

    def segments(self, request, data, mss=1448):
        """(seq, frame) of each segment carrying `data` in one direction; advances that side."""
        out = []
        for i in range(0, len(data), mss):
            chunk = data[i:i + mss]
            if request:
                out.append(frame(self.client, self.server, self.cseq, self.sseq, PSH | ACK, chunk))
                self.cseq += len(chunk)
            else:
                out.append(frame(self.server, self.client, self.sseq, self.cseq, PSH | ACK, chunk))
                self.sseq += len(chunk)
        return out

    def send(self, data, mss=1448):
        for f in self.segments(True, data, mss):
            self.cap.add(f)
        return self

    def reply(self, data, mss=1448):
        for f in self.segments(False, data, mss):
            self.cap.add(f)
        return self

    def close(self):
        self.cap.add(frame(self.client, self.server, self.cseq, self.sseq, FIN | ACK))
        self.cap.add(frame(self.server, self.client, self.sseq, self.cseq + 1, FIN | ACK))
        self.cap.add(frame(self.client, self.server, self.cseq + 1, self.sseq + 1, ACK))

    def reset(self):
        self.cap.add(frame(self.client, self.server, self.cseq, self.sseq, RST | ACK))


def cstring(s):
    return s.encode() + b"\0"


def bson(fields):
    """A BSON document of (name, value) pairs: str, int (int32), bool or dict values."""
    body = b""
    for name, value in fields:
        if isinstance(value, bool):
            body += b"\x08" + cstring(name) + (b"\x01" if value else b"\x00")
        elif isinstance(value, int):
            body += b"\x10" + cstring(name) + struct.pack("<i", value)
        elif isinstance(value, str):
            v = value.encode()
            body += b"\x02" + cstring(name) + struct.pack("<i", len(v) + 1) + v + b"\0"
        elif isinstance(value, bytes):
            body += b"\x05" + cstring(name) + struct.pack("<i", len(value)) + b"\x00" + value
        else:
            body += b"\x03" + cstring(name) + bson(list(value.items()))
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def message(opcode, request_id, response_to, body):
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, opcode) + body


def op_msg(request_id, doc, response_to=0):
    return message(OP_MSG, request_id, response_to, struct.pack("<I", 0) + b"\x00" + doc)


def find(request_id, coll="users", db="shop", extra=()):
    return op_msg(request_id, bson([("find", coll), ("filter", {"age": 30}), ("$db", db)]
                                   + list(extra)))


def ok_reply(response_to, request_id=None):
    return op_msg(request_id if request_id is not None else response_to + 100000,
                  bson([("ok", 1)]), response_to)
