#include "tcp/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/internal_error.h"

namespace nb::tcp {
namespace {

struct Seg {
  uint32_t seq;
  uint32_t ack;
  std::string data;
};

TcpStream MakeStream(const std::vector<Seg>& segs) {
  TcpStream s;
  for (const Seg& g : segs) {
    capture::TcpPacket p;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.Payload = base::AsBytes(g.data);
    s.packets.push_back(Segment::Copy(p));
  }
  return s;
}

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(TcpReader, ReadAcrossContiguousSegments) {
  TcpStream s = MakeStream({{100, 7, "0123456789"}, {110, 7, "abcde"}});
  TcpReader r(s);
  std::vector<uint8_t> buf(12);
  EXPECT_EQ(r.Read(buf), (ReadResult{12, false}));
  EXPECT_EQ(Str(buf), "0123456789ab");
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 2u);
  // A short read copies what it can but leaves the cursor alone.
  r.ix = r.offset = 0;
  std::vector<uint8_t> big(16);
  EXPECT_EQ(r.Read(big), (ReadResult{15, true}));
  EXPECT_EQ(Str(std::vector<uint8_t>(big.begin(), big.begin() + 15)), "0123456789abcde");
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 0u);
  // A read that ends at a segment's end stays on that segment.
  std::vector<uint8_t> ten(10);
  EXPECT_EQ(r.Read(ten), (ReadResult{10, false}));
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 10u);
  uint8_t b = 0;
  ASSERT_TRUE(r.ReadByte(b));
  EXPECT_EQ(b, 'a');
  EXPECT_EQ(r.Read({}), (ReadResult{0, false}));
}

TEST(TcpReader, ReadInPlaceViewsOneSegmentOnly) {
  TcpStream s = MakeStream({{100, 7, "0123456789"}, {110, 7, "abcde"}});
  TcpReader r(s);
  r.offset = 2;
  base::ByteView v = r.ReadInPlace(8);  // up to the segment's end: a view, cursor as Read
  EXPECT_EQ(base::AsText(v), "23456789");
  EXPECT_EQ(v.data(), s.packets[0].pkt.Payload.data() + 2);
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 10u);
  // Bytes in the next segment, across segments, or past the data: nothing, cursor kept.
  for (auto [ix, offset, n] : {std::tuple{0u, 10u, 1u}, {0u, 8u, 3u}, {1u, 0u, 6u}, {2u, 0u, 1u}}) {
    r.ix = ix;
    r.offset = offset;
    EXPECT_TRUE(r.ReadInPlace(n).empty()) << ix << " " << offset << " " << n;
    EXPECT_EQ(r.ix, ix);
    EXPECT_EQ(r.offset, offset);
  }
}

TEST(TcpReader, GapsAndAcknowledgementsStopReads) {
  // Sequence gap: 100+10 != 120.
  TcpStream gap = MakeStream({{100, 7, "0123456789"}, {120, 7, "abcde"}});
  TcpReader r(gap);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 10}));
  r.offset = 10;
  uint8_t b;
  EXPECT_FALSE(r.ReadByte(b));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));
  // Contiguous sequence numbers but another turn's acknowledgement.
  TcpStream acks = MakeStream({{100, 7, "0123456789"}, {110, 8, "abcde"}});
  TcpReader a(acks);
  std::vector<uint8_t> buf(11);
  EXPECT_EQ(a.Read(buf), (ReadResult{10, true}));
  EXPECT_EQ(a.PayloadStats(), (PayloadStatsResult{2, 1, 10}));
  // Past the last segment nothing is readable.
  a.ix = 2;
  a.offset = 0;
  EXPECT_EQ(a.PayloadStats(), (PayloadStatsResult{}));
}

TEST(TcpReader, ReadableAgreesWithPayloadStats) {
  // Every cursor of streams that run on, stop at a gap or at another turn's
  // acknowledgement, and every count up to past what any of them holds.
  const std::vector<std::vector<Seg>> streams = {
      {{100, 7, "0123456789"}, {110, 7, "abcde"}, {115, 7, "xy"}},
      {{100, 7, "0123456789"}, {120, 7, "abcde"}},
      {{100, 7, "0123"}, {104, 7, "45"}, {106, 8, "abcde"}},
      {}};
  for (const std::vector<Seg>& segs : streams) {
    TcpStream s = MakeStream(segs);
    TcpReader r(s);
    for (uint32_t ix = 0; ix <= s.Count(); ++ix) {
      const uint32_t len = ix < s.Count() ? s.packets[ix].Len() : 0;
      for (uint32_t offset = 0; offset <= len; ++offset) {
        r.ix = ix;
        r.offset = offset;
        const uint32_t readable = r.PayloadStats().readable_bytes;
        for (uint32_t n = 0; n <= 20; ++n) {
          EXPECT_EQ(r.Readable(n), readable >= n)
              << segs.size() << " " << ix << " " << offset << " " << n;
        }
      }
    }
  }
}

TEST(TcpReader, DelimiterSearches) {
  TcpStream s = MakeStream({{1, 0, "GET / HTTP\r\n\r"}, {14, 0, "\nbody;rest"}, {30, 0, "x;"}});
  TcpReader r(s);
  std::vector<uint8_t> out;
  const std::string crlf2 = "\r\n\r\n";
  ASSERT_TRUE(r.ReadMultiBytes(base::AsBytes(crlf2), out));  // split across segments
  EXPECT_EQ(Str(out), "GET / HTTP\r\n\r\n");
  ASSERT_TRUE(r.ReadBytes(';', out));
  EXPECT_EQ(Str(out), "body;");
  // The next ';' lies behind a gap: not found, cursor unchanged.
  EXPECT_FALSE(r.ReadBytes(';', out));
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 6u);
  EXPECT_TRUE(r.ReadMultiBytes({}, out));
  EXPECT_TRUE(out.empty());
  // A match that would run past the readable data is not a match.
  const std::string tail = "restX";
  EXPECT_FALSE(r.ReadMultiBytes(base::AsBytes(tail), out));
  // Mismatching candidates are skipped one byte at a time ("aab" inside "aaab").
  TcpStream t = MakeStream({{1, 0, "aa"}, {3, 0, "ab"}});
  TcpReader tr(t);
  const std::string aab = "aab";
  ASSERT_TRUE(tr.ReadMultiBytes(base::AsBytes(aab), out));
  EXPECT_EQ(Str(out), "aaab");
}

TEST(TcpReader, Seek) {
  TcpStream s = MakeStream({{100, 7, "0123456789"}, {110, 7, "abcde"}});
  TcpReader r(s);
  std::vector<uint8_t> buf(8);
  ASSERT_EQ(r.Read(buf).n, 8u);
  EXPECT_EQ(r.Seek(5, 0), (ReadResult{5, false}));
  EXPECT_EQ(r.offset, 5u);
  EXPECT_EQ(r.Seek(5, 2), (ReadResult{0, true}));
  EXPECT_EQ(r.Seek(-1, 1), (ReadResult{0, true}));
  EXPECT_EQ(r.Seek(7, 1), (ReadResult{7, false}));  // relative distance, not a position
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 2u);
  EXPECT_EQ(r.Seek(4, 1), (ReadResult{3, true}));
  EXPECT_EQ(r.offset, 2u);  // unchanged for whence 1
  EXPECT_EQ(r.Seek(99, 0), (ReadResult{15, true}));
  EXPECT_EQ(r.ix, 0u);  // back at the start for whence 0
  EXPECT_EQ(r.offset, 0u);
}

TEST(TcpReader, TrimAndSaveAndValidate) {
  TcpStream s = MakeStream({{1, 0, "aaaa"}, {5, 0, "bbbb"}, {9, 0, "cccc"}});
  TcpReader r(s);
  ASSERT_EQ(r.Seek(11, 0).n, 11u);
  Offset o = r.TrimAndSave();
  EXPECT_EQ(o.packetIx, 0u);
  EXPECT_EQ(o.packetOffset, 3u);
  ASSERT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.packets[0].pkt.Seq, 9u);
  s.ValidateStream(0, 3);
  s.ValidateStream(1, 0);  // just past the end is fine
  EXPECT_THROW(s.ValidateStream(1, 1), base::InternalError);
  EXPECT_THROW(s.ValidateStream(0, 5), base::InternalError);
}

}  // namespace
}  // namespace nb::tcp
