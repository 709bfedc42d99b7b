/*
 * Runs GetMsg on wire bytes built by the test helpers, sometimes split across several segments,
 * and checks four things after each call: the status and its kind, the error text, the reader's
 * position, and how many bytes are still readable. The cases cover messages that are not complete
 * yet, holes in the stream, HTTP and TLS on the port, header and body-layout refusals, and
 * stepping over unreadable bodies through Unreadable. They also cover snappy and zlib unwrapping,
 * OP_REPLY truncation, how OP_MSG sections merge, and opcode display names.
 */
#include "mongo/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "mongo/bson_read.h"
#include "mongo/mongo_test_util.h"

namespace nb::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace nb::mongo::testing;  // NOLINT(google-build-using-namespace)

// Outcome of a single GetMsg call together with the reader state it left, so a test can check both
// the result and that a failure moved nothing.
struct Decoded {
  // Starts as an error, so a Decoded that no call filled in can never pass as a decoded message.
  base::Result<MongoMsg> msg = base::Status::Error("unset");
  tcp::Offset pos;        // reader position after the call
  uint32_t readable = 0;  // bytes still readable after the call
};

// Builds a fresh stream and reader for every call and passes no Unreadable. readable is 0 once a
// whole message has been taken, and 4 after the HTTP case below, whose "rest" stays in the stream.
Decoded Decode(const std::vector<Bytes>& chunks, bool isRequest) {
  tcp::TcpStream s = StreamOf(chunks);
  tcp::TcpReader r(s);
  Decoded d;
  MongoMsg m;
  const base::Status st = GetMsg(r, isRequest, m);
  d.msg = st.ok() ? base::Result<MongoMsg>(std::move(m)) : base::Result<MongoMsg>(st);
  d.pos = {r.ix, r.offset};
  d.readable = r.PayloadStats().readable_bytes;
  return d;
}
// The whole wire as one segment, so ReadInPlace can hand out views and no copy is made.
Decoded Decode(const Bytes& wire, bool isRequest) {
  return Decode(std::vector<Bytes>{wire}, isRequest);
}

// Lays out an OP_COMPRESSED body the way Unwrap reads it: the wrapped opcode at offset 0, the
// declared size at 4, the compressor byte at 8, and the data after that. The outer rspTo is always
// 0, and tests that need another value patch it into the bytes.
Bytes Compressed(int32_t op, uint32_t reqID, int32_t declared, uint8_t compressor,
                 const Bytes& data) {
  return Msg(kOpCompressed, reqID, 0, Body().I32(op).I32(declared).U8(compressor).Raw(data));
}

// The snappy library's output begins with the decoded-length preamble that Unwrap compares with
// the declared size before it allocates anything.
Bytes SnappyOf(const Bytes& in) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &out);
  return Bytes(out.begin(), out.end());
}

// Drops the 16-byte header, leaving exactly the bytes a compressed wrapper should carry.
Bytes BodyOf(const Bytes& msg) { return Bytes(msg.begin() + 16, msg.end()); }

TEST(FramingTest, IncompleteHeaderThenWholeMessage) {
  Bytes wire = Msg(kOpMsg, 5, 0, MsgBody(R"({"ping": 1, "$db": "admin"})"));
  // Fifteen bytes is one short of a header, so the header read hits EOF before any field is
  // decoded.
  auto d = Decode(Bytes(wire.begin(), wire.begin() + 15), true);
  ASSERT_FALSE(d.msg.ok());
  EXPECT_TRUE(IsEndOfData(d.msg.status()));
  EXPECT_EQ(d.msg.error(), "EOF");
  // The outcome is the error's kind, not its text: an "EOF" of any other kind
  // (a validator's field cut short, a closed socket) is no request for more data.
  EXPECT_FALSE(IsEndOfData(base::Status::Error("EOF")));
  EXPECT_EQ(d.pos.packetIx, 0u);
  EXPECT_EQ(d.pos.packetOffset, 0u);

  // Header present, payload still short: end of data, nothing consumed.
  d = Decode(Bytes(wire.begin(), wire.end() - 1), true);
  EXPECT_TRUE(IsEndOfData(d.msg.status()));
  EXPECT_EQ(d.pos.packetOffset, 0u);

  // The same message over several segments decodes whole.
  d = Decode(Chunks(wire, 7), true);
  ASSERT_TRUE(d.msg.ok()) << d.msg.error();
  EXPECT_EQ(d.msg->op, kOpMsg);
  EXPECT_EQ(d.msg->reqID, 5u);
  EXPECT_EQ(d.msg->msgLen, static_cast<int32_t>(wire.size()));
  EXPECT_EQ(d.readable, 0u);
}

TEST(FramingTest, PayloadBehindAGapIsNotRead) {
  Bytes wire = Msg(kOpMsg, 5, 0, MsgBody(R"({"ping": 1, "$db": "admin"})"));
  auto chunks = Chunks(wire, 20);
  tcp::TcpStream s = StreamOf(chunks);
  // Shifting the second segment's sequence number leaves a hole after the first segment. The call
  // reports end of data and stays at the start instead of reading across the hole.
  s.packets[1].pkt.Seq += 1;  // a hole after the first segment
  tcp::TcpReader r(s);
  MongoMsg m;
  EXPECT_TRUE(IsEndOfData(GetMsg(r, true, m)));
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 0u);
}

TEST(FramingTest, HttpOnTheDatabasePort) {
  // The "GET /" check looks only at the first five header bytes, and only for requests. The four
  // bytes after the blank line are not part of the block.
  std::string req = "GET / HTTP/1.1\r\nHost: db:27017\r\nUser-Agent: curl\r\n\r\nrest";
  auto d = Decode(FromText(req), true);
  ASSERT_FALSE(d.msg.ok());
  EXPECT_TRUE(IsHTTP(d.msg.status()));
  // CRLF pairs become bare LF, and the blank line that ends the block is dropped before the text
  // is built.
  EXPECT_EQ(
      d.msg.error(),
      "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: db:27017\nUser-Agent: curl");
  EXPECT_EQ(d.readable, 4u) << "the header block stays consumed";

  // Credentials in the header block are masked.
  d = Decode(FromText("GET / HTTP/1.1\r\nAuthorization: Basic ZGF2ZTpzZWNyZXQ=\r\n"
                      "proxy-authorization : Basic eDp5\r\nX-Key: k\r\n\r\n"),
             true);
  EXPECT_EQ(d.msg.error(),
            "HTTP detected in native driver port:\nGET / HTTP/1.1\nAuthorization: ******\n"
            "proxy-authorization : ******\nX-Key: k");

  // With no blank line the block cannot be found, so the bare error comes back and the position
  // stays at the start.
  std::string partial = "GET / HTTP/1.1\r\nHost: db";
  d = Decode(FromText(partial), true);
  EXPECT_EQ(d.msg.error(), "HTTP detected in native driver port");
  EXPECT_EQ(d.pos.packetOffset, 0u);

  // Replies are never taken for HTTP.
  d = Decode(FromText(req), false);
  EXPECT_THAT(d.msg.error(), StartsWith("invalid opcode "));
}

TEST(FramingTest, TlsRecordsOnlyInTheRequestDirection) {
  // Byte 0 is 22, byte 1 is 3, byte 2 is at most 4 and byte 5 is 1: exactly the handshake shape
  // LooksLikeTLS accepts.
  const Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc,
                       0x03, 0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  auto d = Decode(hello, true);
  EXPECT_TRUE(IsSSL(d.msg.status())) << d.msg.error();
  EXPECT_EQ(d.msg.error(), "payload looks like SSL");
  EXPECT_EQ(d.pos.packetOffset, 0u);
  // Replies get no TLS check, so the bytes fail as an unknown opcode. The bracket then shows the
  // first four bytes read little-endian as msgLen.
  d = Decode(hello, false);
  EXPECT_THAT(d.msg.error(), StartsWith("invalid opcode [msgLen:33620758]["));
  EXPECT_THAT(d.msg.error(), ::testing::EndsWith("] req=false"));
  // Record type 23 passes whatever byte 5 holds.
  Bytes app = hello;
  app[0] = 23;
  app[5] = 0x42;
  EXPECT_TRUE(IsSSL(Decode(app, true).msg.status()));
  // A handshake record whose byte 5 is neither 1 nor 16 fails the TLS test and falls through to
  // the opcode error.
  Bytes not_hello = hello;
  not_hello[5] = 0x02;  // ServerHello is not taken for a client's record
  EXPECT_THAT(Decode(not_hello, true).msg.error(), StartsWith("invalid opcode "));
}

TEST(FramingTest, HeaderAndLayoutErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    bool isRequest;
    std::string want;  // whole error text, or the ERR=[...] part when it starts with "ERR="
  };
  // Header only. msgLen 16 + 16777217 makes d one byte over 16 MiB, so the length check refuses it
  // before any body bytes are needed.
  Bytes huge = Body().I32(16 + 16777217).I32(1).I32(0).I32(kOpMsg);
  const std::vector<Case> cases = {
      {"payload over 16 MiB", huge, true,
       "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2013] req=true"},
      {"query below its minimum", Msg(kOpQuery, 2, 0, Bytes(16, 0)), true,
       "invalid msgLen [msgLen:32][reqID:2][rspTo:0][op:2004] req=true"},
      {"negative length", Body().I32(-5).I32(1).I32(0).I32(kOpQuery), true,
       "invalid msgLen [msgLen:-5][reqID:1][rspTo:0][op:2004] req=true"},
      {"OP_MESSAGE is never accepted", Msg(kOpMessage, 3, 0, Bytes(8, 1)), true,
       "payload corrupt [msgLen:24][reqID:3][rspTo:0][op:1000] req=true ERR=[<nil>]"},
      {"get_by_oid is never accepted", Msg(kOpGetByOid, 3, 0, {}), true,
       "payload corrupt [msgLen:16][reqID:3][rspTo:0][op:2003] req=true ERR=[<nil>]"},
      {"reply opcode in request direction", Msg(kOpReply, 3, 0, Bytes(20, 0)), true,
       "invalid opcode [msgLen:36][reqID:3][rspTo:0][op:1] req=true"},
      {"kill cursors count mismatch", Msg(kOpKillCursors, 4, 0, Body().I32(0).I32(2).I64(7).I32(0)),
       true,
       "payload corrupt [msgLen:36][reqID:4][rspTo:0][op:2007] req=true "
       "ERR=[numberOfCursorIDs=2 and 12 bytes follow]"},
      {"kill cursors ZERO", Msg(kOpKillCursors, 4, 0, Body().I32(-1).I32(0)), true,
       "ERR=[ZERO reserved field must be 0, but is 4294967295]"},
      {"get_more extra byte", Msg(kOpGetMore, 4, 0, Body().I32(0).CStr("a.b").I32(0).I64(9).U8(0)),
       true, "ERR=[1 extra bytes after packet end]"},
      {"get_more cut short", Msg(kOpGetMore, 4, 0, Body().I32(0).CStr("a.b").I32(0).I32(9).U8(0)),
       true, "ERR=[EOF]"},
      {"update ZERO", Msg(kOpUpdate, 4, 0, Body().I32(-2).CStr("a.b").I32(0).Json("{}").Json("{}")),
       true, "ERR=[ZERO reserved field must be 0, but is -2]"},
      {"update flags", Msg(kOpUpdate, 4, 0, Body().I32(0).CStr("a.b").I32(4).Json("{}").Json("{}")),
       true, "ERR=[unknown bits set in flag=0004]"},
      {"update selector corrupt",
       Msg(kOpUpdate, 4, 0, Body().I32(0).CStr("a.b").I32(0).I32(99).I32(0).U8(0).Json("{}")), true,
       "ERR=[cannot parse selector [corrupt doc]]"},
      {"insert flags", Msg(kOpInsert, 4, 0, Body().I32(2).CStr("a.b").Json("{}")), true,
       "ERR=[unknown bits set in flag=0002]"},
      {"insert without NUL",
       Msg(kOpInsert, 4, 0, Body().I32(0).U8('a').U8('b').U8('c').U8('d').U8('e')), true,
       "ERR=[EOF]"},
      {"query flag bit 0", Msg(kOpQuery, 4, 0, QueryBody("a.b", "{}", 1)), true,
       "ERR=[unknown bits set in flag=0001]"},
      {"query flag above bit 7", Msg(kOpQuery, 4, 0, QueryBody("a.b", "{}", 0x100)), true,
       "ERR=[unknown bits set in flag=0100]"},
      {"query skip negative",
       Msg(kOpQuery, 4, 0, Body().I32(0).CStr("a.b").I32(-1).I32(0).Json("{}")), true,
       "ERR=[numberToSkip=-1 < 0]"},
      {"query document corrupt",
       Msg(kOpQuery, 4, 0, Body().I32(0).CStr("a.b").I32(0).I32(0).I32(6).U8(9).U8(0).I32(0)), true,
       "ERR=[cannot parse query [corrupt query]]"},
      {"query fields corrupt",
       Msg(kOpQuery, 4, 0, Body().I32(0).CStr("a.b").I32(0).I32(0).Json("{}").I32(50).U8(1)), true,
       "ERR=[cannot parse fields [corrupt doc]]"},
      {"delete ZERO", Msg(kOpDelete, 4, 0, Body().I32(1).CStr("a.b").I32(0).Json("{}")), true,
       "ERR=[ZERO reserved field must be 0, but is 1]"},
      {"delete flags", Msg(kOpDelete, 4, 0, Body().I32(0).CStr("a.b").I32(2).Json("{}")), true,
       "ERR=[unknown bits set in flag=0002]"},
      {"delete document corrupt",
       Msg(kOpDelete, 4, 0, Body().I32(0).CStr("a.b").I32(0).I32(77).U8(0)), true,
       "ERR=[cannot parse document [corrupt doc]]"},
      {"command without name",
       Msg(kOpCommand, 4, 0, Body().CStr("db").U8(1).I32(-1).I32(-1).I32(-1)), true, "ERR=[EOF]"},
      {"command document corrupt",
       Msg(kOpCommand, 4, 0, Body().CStr("db").CStr("find").I32(99).I32(0)), true,
       "ERR=[invalid BSON document returned for command find: 8 len payload for args.]"},
      {"msg unknown section kind", Msg(kOpMsg, 4, 0, Body().I32(0).U8(2).Json("{\"a\": 1}")), true,
       "ERR=[unsupported payloadType 2]"},
      {"msg body undecodable", Msg(kOpMsg, 4, 0, Body().I32(0).U8(0).I32(99).I32(0)), true,
       "ERR=[cannot parse BSON]"},
      {"msg empty body", Msg(kOpMsg, 4, 0, Body().I32(0).U8(0).Json("{}")), true,
       "ERR=[cannot parse BSON]"},
      {"msg only a sequence",
       Msg(kOpMsg, 4, 0,
           Body().I32(0).U8(1).I32(4 + 10 + 12).CStr("documents").Json(R"({"a": 1})")),
       true, "ERR=[unexpected EOF]"},
      {"msg without $db", Msg(kOpMsg, 4, 0, MsgBody(R"({"find": "c"})")), true,
       "ERR=[missing $db]"},
      {"msg $db not a string", Msg(kOpMsg, 4, 0, MsgBody(R"({"find": "c", "$db": 1})")), true,
       "ERR=[missing $db]"},
      {"msg command rejected by the parser",
       Msg(kOpMsg, 4, 0, MsgBody(R"({"count": "", "$db": "d"})")), true,
       "ERR=[cannot parse query]"},
      {"reply flags", Msg(kOpReply, 4, 3, ReplyBody(16, 0, {})), false,
       "ERR=[unknown bits set in flag=0010]"},
      {"reply startingFrom", Msg(kOpReply, 4, 3, Body().I32(0).I64(0).I32(-3).I32(0)), false,
       "ERR=[startingFrom=-3 < 0]"},
      {"reply numberReturned", Msg(kOpReply, 4, 3, Body().I32(0).I64(0).I32(0).I32(-1)), false,
       "ERR=[numberReturned=-1 < 0]"},
      {"snappy preamble differs from declared size",
       Compressed(kOpMsg, 6, 120, 1, Body().U8(100).Raw(Bytes(40, 0))), true,
       "expected snappy to produce 120 bytes, but got 100"},
      {"snappy corrupt", Compressed(kOpMsg, 6, 3, 1, Bytes{0x03, 0x01, 0x00}), true,
       "error decompressing snappy: snappy: corrupt input"},
      {"snappy claims more than the payload limit",
       Compressed(kOpMsg, 6, 16777217, 1,
                  Body().U8(0x81).U8(0x80).U8(0x80).U8(0x08).Raw(Bytes(900000, 0))),
       true, "invalid msgLen [msgLen:16777233][reqID:6][rspTo:0][op:2013] req=true"},
      {"zlib claims more than the payload limit",
       Compressed(kOpMsg, 6, 1 << 30, 2, Deflate(Bytes(10, 1))), true,
       "invalid msgLen [msgLen:1073741840][reqID:6][rspTo:0][op:2013] req=true"},
      {"zlib gives more than declared", Compressed(kOpMsg, 6, 10, 2, Deflate(Bytes(5000, 1))), true,
       "expected zlib to produce 10 bytes, but got 11"},
      {"zlib gives less than declared", Compressed(kOpMsg, 6, 100, 2, Deflate(Bytes(50, 1))), true,
       "expected zlib to produce 100 bytes, but got 50"},
      {"zstd is not supported", Compressed(kOpMsg, 6, 10, 3, Bytes(10, 0)), true,
       "unsupported compression protocol 3"},
      {"compressed body below its header", Msg(kOpCompressed, 6, 0, Bytes(8, 0)), true,
       "invalid msgLen [msgLen:24][reqID:6][rspTo:0][op:2012] req=true"},
      {"compressed unknown wrapped opcode", Compressed(4242, 6, 0, 0, {}), true,
       "invalid opcode [msgLen:16][reqID:6][rspTo:0][op:4242] req=true"},
  };
  // Each case checks either the whole text or, for validator refusals, only the ERR part, because
  // the bracket text is covered by the whole-text cases.
  for (const auto& c : cases) {
    auto d = Decode(c.wire, c.isRequest);
    ASSERT_FALSE(d.msg.ok()) << c.name;
    if (c.want.starts_with("ERR=")) {
      EXPECT_THAT(d.msg.error(), StartsWith("payload corrupt [")) << c.name;
      EXPECT_THAT(d.msg.error(), HasSubstr(" ERR=" + c.want.substr(4))) << c.name;
    } else {
      EXPECT_EQ(d.msg.error(), c.want) << c.name;
    }
    EXPECT_EQ(d.pos.packetOffset, 0u) << c.name << ": a failed call consumes nothing";
    // Texts that end in EOF or name a payload are no other outcome than a failure.
    EXPECT_EQ(d.msg.status().kind(), base::ErrorKind::kOther) << c.name;
  }
}

// A failure confined to the body of a message whose header named a known
// opcode and a valid length, and which was read whole, tells the caller how
// far to step over it; a header in doubt leaves the next message's start
// unknown. Either way nothing is consumed.
TEST(FramingTest, UnreadableBodiesCanBeSteppedOver) {
  // skippable marks failures that come after wire_length is set, where Unreadable.length must
  // equal the full wire size.
  struct Case {
    const char* name;
    Bytes wire;  // request id 9
    bool skippable;
  };
  // For compressed cases wire_length is taken from the outer msgLen before Unwrap runs, so it
  // matches c.wire.size() even though Unwrap rewrites m.msgLen. Unknown opcodes and lengths below
  // the minimum fail before wire_length is set, which is why they report 0.
  const std::vector<Case> cases = {
      {"validator refusal", Msg(kOpQuery, 9, 0, QueryBody("a.b", "{}", 1)), true},
      {"opcode never accepted", Msg(kOpMessage, 9, 0, Bytes(8, 1)), true},
      {"zstd", Compressed(kOpMsg, 9, 10, 3, Bytes(10, 0)), true},
      {"wrapped opcode unknown", Compressed(4242, 9, 0, 0, {}), true},
      {"wrapped message below its minimum", Compressed(kOpQuery, 9, 0, 0, {}), true},
      {"unknown opcode", Msg(4242, 9, 0, Bytes(8, 0)), false},
      {"query below its minimum", Msg(kOpQuery, 9, 0, Bytes(16, 0)), false},
      {"compressed body below its header", Msg(kOpCompressed, 9, 0, Bytes(8, 0)), false},
  };
  for (const auto& c : cases) {
    // A valid message follows each case, so a correct step lands exactly on its header.
    tcp::TcpStream s =
        StreamOf({c.wire, Msg(kOpMsg, 10, 0, MsgBody(R"({"ping": 1, "$db": "a"})"))});
    tcp::TcpReader r(s);
    Unreadable u;
    MongoMsg m;
    ASSERT_FALSE(GetMsg(r, true, m, &u).ok()) << c.name;
    EXPECT_EQ(r.ix, 0u) << c.name;
    EXPECT_EQ(r.offset, 0u) << c.name;
    EXPECT_EQ(u.length, c.skippable ? c.wire.size() : 0u) << c.name;
    if (!c.skippable) continue;
    EXPECT_EQ(u.reqID, 9u) << c.name;
    // Seeks relative to the restored start, the same way GetMsg skips the rest of a truncated
    // reply.
    ASSERT_FALSE(r.Seek(u.length, 1).eof) << c.name;
    MongoMsg next;
    ASSERT_TRUE(GetMsg(r, true, next).ok()) << c.name;
    EXPECT_EQ(next.reqID, 10u) << c.name;
  }
}

// Overwriting the first byte of the deflate stream makes inflate fail. The -3 in the text is
// zlib's data-error code, carried through unchanged.
TEST(FramingTest, ZlibCorruptDataWrapsTheInflateError) {
  Bytes packed = Deflate(Bytes(300, 7));
  packed[0] = 0x00;
  auto d = Decode(Compressed(kOpMsg, 6, 300, 2, packed), true);
  EXPECT_THAT(d.msg.error(),
              StartsWith("error decompressing zlib: cgzip: failed to inflate (-3): "));
}

// About 4.9 KB of body arrives in 1400-byte segments. Only the reply's read limit is copied and
// the remainder is skipped with Seek, so readable 0 shows the skip covered the whole message. The
// validator receives truncated = true.
TEST(FramingTest, ReplyBodyIsCappedAt1000Bytes) {
  std::string big = R"({"$err": "boom", "pad": ")" + std::string(4900, 'x') + R"("})";
  Bytes body = ReplyBody(2, 0, {big});
  Bytes wire = Msg(kOpReply, 9, 8, body);
  auto d = Decode(Chunks(wire, 1400), false);
  ASSERT_TRUE(d.msg.ok()) << d.msg.error();
  EXPECT_EQ(d.msg->msgLen, static_cast<int32_t>(wire.size()));
  EXPECT_EQ(d.readable, 0u) << "the reader stands after the whole message";
  // The validator records the cut in errorCode instead of refusing the partial body.
  EXPECT_EQ(std::get<OpReply>(d.msg->opArgs).errorCode, "UNK-Truncated");
}

// A compressed message decodes to exactly what its uncompressed form gives.
TEST(FramingTest, CompressedEqualsUncompressed) {
  // Each message is first decoded as is, then compressed with every compressor, and the two
  // decodings are compared.
  const std::vector<std::pair<Bytes, bool>> messages = {
      {Msg(kOpMsg, 11, 0, MsgBody(R"({"find": "orders", "filter": {"a": 1}, "$db": "shop"})")),
       true},
      {Msg(kOpQuery, 12, 0, QueryBody("shop.orders", R"({"status": "A"})")), true},
      {Msg(kOpInsert, 13, 0, Body().I32(0).CStr("shop.orders").Json(R"({"a": 1})")), true},
      {Msg(kOpReply, 14, 12, ReplyBody(2, 0, {R"({"code": 11000})"})), false},
      {Msg(kOpMsg, 15, 11, MsgBody(R"({"ok": 0, "errmsg": "bad", "code": 2})")), false},
      {Msg(kOpCommand, 16, 0, Body().CStr("db").CStr("count").Json(R"({"count": "c"})")), true},
  };
  for (const auto& [wire, isRequest] : messages) {
    auto plain = Decode(wire, isRequest);
    ASSERT_TRUE(plain.msg.ok()) << plain.msg.error();
    const Bytes body = BodyOf(wire);
    const int32_t op = plain.msg->op;
    const uint32_t reqID = plain.msg->reqID;
    for (const auto& [compressor, packed] : std::vector<std::pair<uint8_t, Bytes>>{
             {1, SnappyOf(body)}, {2, Deflate(body)}, {2, Deflate(body, 31)}}) {
      // The declared size is the exact body length, so the snappy preamble matches, and zlib fills
      // want bytes without touching its extra byte.
      Bytes cwire = Compressed(op, reqID, static_cast<int32_t>(body.size()), compressor, packed);
      // rspTo is part of the outer header.
      base::StoreLE32(cwire.data() + 8, plain.msg->rspTo);
      auto got = Decode(cwire, isRequest);
      ASSERT_TRUE(got.msg.ok()) << got.msg.error();
      EXPECT_EQ(got.msg->op, op);
      // Unwrap sets msgLen to the payload size plus the header, which equals the plain message's
      // length.
      EXPECT_EQ(got.msg->msgLen, plain.msg->msgLen);
      EXPECT_EQ(got.msg->rspTo, plain.msg->rspTo);
      EXPECT_EQ(DescribeArgs(got.msg->opArgs), DescribeArgs(plain.msg->opArgs));
      EXPECT_EQ(got.readable, 0u);
    }
    // No compression: the wrapped payload as is, msgLen 9 less than on the wire.
    Bytes none = Compressed(op, reqID, static_cast<int32_t>(body.size()), 0, body);
    auto got = Decode(none, isRequest);
    ASSERT_TRUE(got.msg.ok()) << got.msg.error();
    // The nine bytes are the wrapper's own fields: a 4-byte opcode, a 4-byte declared size and a
    // 1-byte compressor. Unwrap subtracts them from the outer length.
    EXPECT_EQ(got.msg->msgLen, static_cast<int32_t>(none.size()) - 9);
    EXPECT_EQ(DescribeArgs(got.msg->opArgs), DescribeArgs(plain.msg->opArgs));
  }
}

// Element names in document order, so the tests can check both merging and ordering.
std::vector<std::string> Names(const digest::Document& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc) out.emplace_back(e.Name());
  return out;
}

// A kind-1 section. Its size counts its own four bytes plus the identifier and the documents,
// which is how the parser finds where the section ends.
Bytes Sequence(const std::string& id, const std::vector<std::string>& docs) {
  Body inner;
  inner.CStr(id);
  for (const auto& d : docs) inner.Json(d);
  return Body().U8(1).I32(static_cast<int32_t>(4 + inner.bytes().size())).Raw(inner);
}

// All documents of all sequences are flattened after the command's own
// elements, whatever the order of the sections.
TEST(FramingTest, OpMsgSectionsMerge) {
  // A kind-0 section holding a single command document.
  const Bytes body = Body().U8(0).Json(R"({"insert": "c", "$db": "d"})");
  const Bytes seq = Sequence("documents", {R"({"a": 1})", R"({"b": 2})"});
  struct Case {
    const char* name;
    Bytes sections;
    std::vector<std::string> want;
    // Where OpMsgElements leaves `at`: just past the kind byte of the body section. That is 1 when
    // the body comes first, and seq.size() + 1 after a sequence.
    size_t body_offset;
  };
  const std::vector<Case> cases = {
      {"body then sequence", Concat({body, seq}), {"insert", "$db", "a", "b"}, 1},
      {"sequence then body", Concat({seq, body}), {"insert", "$db", "a", "b"}, seq.size() + 1},
      {"checksum trailer ignored", Concat({body, Bytes{1, 2, 3, 4}}), {"insert", "$db"}, 1},
      {"empty document ends a sequence",
       Concat({body, Sequence("documents", {R"({"a": 1})", "{}", R"({"b": 2})"})}),
       {"insert", "$db", "a"},
       1},
  };
  for (const auto& c : cases) {
    digest::Document merged;
    size_t at = 0;
    auto st = OpMsgElements(c.sections, merged, at);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(Names(merged), c.want) << c.name;
    EXPECT_EQ(at, c.body_offset) << c.name;
  }

  // An unusable sequence size skips only the kind byte; parsing goes on at
  // the size's first byte, read as a section kind.
  digest::Document merged;
  size_t at = 0;
  // 1000 stored little-endian begins with the byte 232, and that byte is what the parser then
  // reads as a section kind.
  EXPECT_EQ(OpMsgElements(Concat({Body().U8(1).I32(1000), body}), merged, at).message(),
            "unsupported payloadType 232");

  // Through the validator: database from $db, verb from the body.
  auto d = Decode(Msg(kOpMsg, 1, 0, Concat({Body().I32(0), body, seq})), true);
  ASSERT_TRUE(d.msg.ok()) << d.msg.error();
  const auto& q = std::get<OpQuery>(d.msg->opArgs);
  EXPECT_EQ(q.database, "d");
  EXPECT_EQ(q.method, "insert");
  EXPECT_EQ(q.collection, "c");
  EXPECT_FALSE(q.find);
  // checksumPresent: the trailer is not examined.
  d = Decode(Msg(kOpMsg, 1, 0, Concat({Body().I32(1), body, Bytes{9, 9, 9, 9}})), true);
  ASSERT_TRUE(d.msg.ok()) << d.msg.error();
}

TEST(FramingTest, OpcodeDisplay) {
  // 2012 is the compressed wrapper's opcode, which has no display name, so it shows in the UNKNOWN
  // form with its number.
  EXPECT_EQ(OpcodeDisplay(2013), "msg");
  EXPECT_EQ(OpcodeDisplay(2011), "commandReply");
  EXPECT_EQ(OpcodeDisplay(1), "reply");
  EXPECT_EQ(OpcodeDisplay(2012), "UNKNOWN(2012)");
}

}  // namespace
}  // namespace nb::mongo
