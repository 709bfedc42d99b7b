#include "mongo/framing.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "digest/credentials.h"
#include "digest/text.h"
#include "mongo/inflate_reader.h"
#include "mongo/opcodes.h"
#include "mongo/snappy.h"

namespace nb::mongo {
namespace {

constexpr uint8_t kNoCompression = 0;
constexpr uint8_t kSnappy = 1;
constexpr uint8_t kZlib = 2;

// "[msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t"
std::string Bracket(const MongoMsg& m, bool isRequest) {
  return fmt::format("[msgLen:{}][reqID:{}][rspTo:{}][op:{}] req={}", m.msgLen, m.reqID, m.rspTo,
                     m.op, isRequest);
}

std::string InvalidMsgLen(const MongoMsg& m, bool isRequest) {
  return "invalid msgLen " + Bracket(m, isRequest);
}

// A TLS handshake (ClientHello or ClientKeyExchange) or application-data record.
bool LooksLikeTLS(const uint8_t* h) {
  if (h[1] != 3 || h[2] > 4) return false;
  if (h[0] == 22) return h[5] == 1 || h[5] == 16;
  return h[0] == 23;
}

// What a message's room holds: its payload as read from the stream when it
// spans segments, or its payload decompressed.
enum class Room { kRead, kDecoded };

// Room for n bytes to be written over whole: not zero-filled. Up to kKept bytes
// the room is the thread's own and serves its next message too; a larger one is
// room of its own in `big`, let go with the message.
uint8_t* PayloadRoom(Room which, size_t n, std::unique_ptr<uint8_t[]>& big) {
  constexpr size_t kKept = 64 * 1024;
  if (n > kKept) {
    big = std::make_unique_for_overwrite<uint8_t[]>(n);
    return big.get();
  }
  thread_local const std::unique_ptr<uint8_t[]> read =
      std::make_unique_for_overwrite<uint8_t[]>(kKept);
  if (which == Room::kRead) return read.get();
  thread_local const std::unique_ptr<uint8_t[]> decoded =
      std::make_unique_for_overwrite<uint8_t[]>(kKept);
  return decoded.get();
}

void Restore(tcp::TcpReader& r, const tcp::Offset& at) {
  r.ix = at.packetIx;
  r.offset = at.packetOffset;
  r.Stream().ValidateStream(r.ix, r.offset);
}

// The header block becomes the text of an event: the credentials of an
// Authorization or Proxy-Authorization header are masked like those of the
// database's own authentication.
std::string MaskAuthorization(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    const size_t colon = line.find(':');
    std::string name;
    digest::AppendLower(digest::TrimSpace(line.substr(0, colon)), name);
    if (colon != std::string_view::npos &&
        (name == "authorization" || name == "proxy-authorization")) {
      out.append(line.substr(0, colon + 1)).append(" ").append(digest::kCredentialMask);
    } else {
      out.append(line);
    }
    if (nl != std::string_view::npos) out.push_back('\n');
  }
  return out;
}

// An HTTP request on the database port: its header block becomes the error
// text (the block stays consumed), or the bare error when it is incomplete.
base::Status HttpError(tcp::TcpReader& r) {
  static constexpr char kEnd[] = "\r\n\r\n";
  std::vector<uint8_t> block;
  if (!r.ReadMultiBytes(base::AsBytes(kEnd), block))
    return base::Status::Error(std::string(kHTTPError), base::ErrorKind::kHttp);
  std::string_view raw = base::AsText(block);
  raw.remove_suffix(4);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  size_t b = text.find_first_not_of("\r\n");
  size_t e = text.find_last_not_of("\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  return base::Status::Error(fmt::format("{}:\n{}", kHTTPError, MaskAuthorization(text)),
                             base::ErrorKind::kHttp);
}

// Turns the body of an OP_COMPRESSED message (all d bytes, in `body`) into the
// wrapped message's payload. Sizes are checked before anything is allocated:
// a declared size above the payload limit is refused, a snappy preamble must
// match the declared size, and zlib output stops one byte past it.
base::Status Unwrap(MongoMsg& m, bool isRequest, base::ByteView body,
                    std::unique_ptr<uint8_t[]>& big, base::ByteView& payload) {
  const int32_t messageLength = m.msgLen;
  m.op = static_cast<int32_t>(base::LoadLE32(body.data()));
  const int32_t declared = static_cast<int32_t>(base::LoadLE32(body.data() + 4));
  const uint8_t compressor = body[8];
  const base::ByteView data = body.subspan(kCompressedHeaderLen);
  // The message as it would be once decompressed, for the size error.
  auto too_big = [&] {
    m.msgLen = static_cast<int32_t>(static_cast<uint32_t>(declared) + kHeaderLen);
    return base::Status::Error(InvalidMsgLen(m, isRequest));
  };
  switch (compressor) {
    case kNoCompression:
      payload = data;
      m.msgLen = messageLength - static_cast<int32_t>(kCompressedHeaderLen);
      return base::Status::Ok();
    case kSnappy: {
      auto announced = SnappyDecodedLength(data);
      if (!announced)
        return base::Status::Error("error decompressing snappy: " + announced.error());
      if (declared < 0 || *announced != static_cast<uint32_t>(declared)) {
        return base::Status::Error(
            fmt::format("expected snappy to produce {} bytes, but got {}", declared, *announced));
      }
      if (declared > kMaxPayload) return too_big();
      const std::span<uint8_t> out(PayloadRoom(Room::kDecoded, *announced, big), *announced);
      if (auto st = SnappyDecodeInto(data, out); !st.ok())
        return base::Status::Error("error decompressing snappy: " + st.message());
      payload = out;
      m.msgLen = static_cast<int32_t>(out.size() + kHeaderLen);
      return base::Status::Ok();
    }
    case kZlib: {
      if (declared > kMaxPayload) return too_big();
      const size_t want = declared < 0 ? 0 : static_cast<size_t>(declared);
      // A byte more than announced, to tell a longer output.
      const std::span<uint8_t> room(PayloadRoom(Room::kDecoded, want + 1, big), want + 1);
      auto size = InflateInto(data, room);
      if (!size) return base::Status::Error("error decompressing zlib: " + size.error());
      if (declared < 0 || *size != want) {
        return base::Status::Error(
            fmt::format("expected zlib to produce {} bytes, but got {}", declared, *size));
      }
      payload = room.first(want);
      m.msgLen = static_cast<int32_t>(want + kHeaderLen);
      return base::Status::Ok();
    }
    default:
      return base::Status::Error(fmt::format("unsupported compression protocol {}", compressor));
  }
}

}  // namespace

bool IsEndOfData(const base::Status& s) { return s.kind() == base::ErrorKind::kEndOfData; }
bool IsSSL(const base::Status& s) { return s.kind() == base::ErrorKind::kEncrypted; }
bool IsHTTP(const base::Status& s) { return s.kind() == base::ErrorKind::kHttp; }

base::Status GetMsg(tcp::TcpReader& r, bool isRequest, MongoMsg& m, Unreadable* unreadable) {
  const tcp::Offset start{r.ix, r.offset};
  auto fail = [&](std::string text, base::ErrorKind kind = base::ErrorKind::kOther) {
    Restore(r, start);
    return base::Status::Error(std::move(text), kind);
  };
  // Not all of the message is here yet.
  auto need_more = [&] { return fail(kEOF, base::ErrorKind::kEndOfData); };
  uint32_t wire_length = 0;  // set once the header and length are known to be sound
  // A failure past that point concerns this message's body only.
  auto refuse = [&](std::string text) {
    if (unreadable != nullptr) *unreadable = {wire_length, m.reqID, m.rspTo};
    return fail(std::move(text));
  };

  // The header in place when its segment holds it whole (the segment outlives this
  // call), else copied.
  uint8_t hdr_copy[kHeaderLen];
  const base::ByteView in_place = r.ReadInPlace(kHeaderLen);
  const uint8_t* hdr = in_place.data();
  if (in_place.empty()) {
    if (r.Read(hdr_copy).eof) return base::Status::Error(kEOF, base::ErrorKind::kEndOfData);
    hdr = hdr_copy;
  }
  if (isRequest && std::memcmp(hdr, "GET /", 5) == 0) {
    Restore(r, start);
    return HttpError(r);
  }

  m.msgLen = static_cast<int32_t>(base::LoadLE32(hdr));
  m.reqID = base::LoadLE32(hdr + 4);
  m.rspTo = base::LoadLE32(hdr + 8);
  m.op = static_cast<int32_t>(base::LoadLE32(hdr + 12));
  int64_t d = int64_t{m.msgLen} - static_cast<int64_t>(kHeaderLen);

  std::unique_ptr<uint8_t[]> big;          // a large payload as read, when it spans segments
  std::unique_ptr<uint8_t[]> big_decoded;  // a large payload decompressed
  base::ByteView payload;
  bool in_hand = false;
  // The next n bytes of the stream: a view of the segment when it holds them all (the
  // segment outlives this call), else a copy in buf. False when they cannot be read.
  auto take = [&](int64_t n, base::ByteView& out) {
    out = r.ReadInPlace(static_cast<uint32_t>(n));
    if (!out.empty()) return true;
    const size_t len = static_cast<size_t>(n);
    const std::span<uint8_t> room(PayloadRoom(Room::kRead, len, big), len);
    out = room;
    return !r.Read(room).eof;
  };
  if (m.op == kOpCompressed) {
    if (d < static_cast<int64_t>(kCompressedHeaderLen) || d > kMaxPayload)
      return fail(InvalidMsgLen(m, isRequest));
    if (!r.Readable(static_cast<uint32_t>(d))) return need_more();
    base::ByteView body;
    if (!take(d, body)) return fail(fmt::format("error reading payload: {}", kEOF));
    // The whole compressed message is in hand: what goes wrong from here on is in
    // its body.
    wire_length = static_cast<uint32_t>(m.msgLen);
    if (auto st = Unwrap(m, isRequest, body, big_decoded, payload); !st.ok())
      return refuse(st.message());
    d = static_cast<int64_t>(payload.size());
    in_hand = true;
  }

  const PayloadType* type = LookupOpcode(m.op, isRequest);
  if (type == nullptr) {
    if (isRequest && LooksLikeTLS(hdr)) {
      return fail(std::string(kSSLError), base::ErrorKind::kEncrypted);
    }
    return refuse("invalid opcode " + Bracket(m, isRequest));
  }
  if (d < type->minPayload || d > kMaxPayload) return refuse(InvalidMsgLen(m, isRequest));
  if (!in_hand) wire_length = static_cast<uint32_t>(kHeaderLen + d);

  bool truncated = false;
  if (d > 0 && !in_hand) {
    if (!r.Readable(static_cast<uint32_t>(d))) return need_more();
    int64_t n = d;
    if (type->readPayloadLimit != 0 && type->readPayloadLimit < d) {
      n = type->readPayloadLimit;
      truncated = true;
    }
    if (!take(n, payload)) return fail("Error reading payload... this should not happen, ever");
    if (truncated && r.Seek(d - n, 1).eof)
      return fail("Error skipping payload... this should not happen, ever");
  }

  // The record is built in place: each move of the variant through a result
  // and into the message costs a visit and a copy of its strings' headers.
  const base::Status st = type->validator(payload, truncated, m.opArgs);
  if (!st.ok() || std::holds_alternative<std::monostate>(m.opArgs)) {
    return refuse(fmt::format("payload corrupt {} ERR=[{}]", Bracket(m, isRequest),
                              st.ok() ? std::string("<nil>") : st.message()));
  }
  return base::Status::Ok();
}

}  // namespace nb::mongo
