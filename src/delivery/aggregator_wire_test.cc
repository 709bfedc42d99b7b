/*
 * Checks both wire forms and the Sample container. The text cases fix exact lines, including
 * values that need many digits, the timing unit, NaN and the infinities. A randomized test holds
 * the whole-number path to the output of plain fixed formatting. The binary tests check exact
 * bytes, capacity limits and name cutting. The Sample tests check that specimens read back in
 * bytewise name order, once per name with its last value, including after copies and moves.
 */
#include "delivery/aggregator_wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace nb::delivery {
namespace {

TEST(AggregatorText, Lines) {
  struct Case {
    uint64_t host;
    const char* name;
    double value;
    char type;
    const char* want;
  } cases[] = {
      {42, "host.totals.queries.tput", 3, 'c', "42 host.totals.queries.tput 3 c"},
      {0, "host.x", 3, 'g', "host.x 3 g"},
      {7, "a", 0.1, 'g', "7 a 0.1 g"},
      {7, "a", 1e21, 'd', "7 a 1000000000000000000000 d"},
      {7, "a", -2.5e-7, 'g', "7 a -0.00000025 g"},
      {7, "a", 1500, 't', "7 a 1.5us t"},
      {7, "a", NAN, 'g', "7 a NaN g"},
      {7, "a", -INFINITY, 'g', "7 a -Inf g"},
  };
  for (const auto& c : cases) {
    std::string buf = "prefix|";
    // Each line is appended after the text already in the buffer, which must stay in front
    // untouched.
    ASSERT_TRUE(EncodeObservation({c.host, c.name, c.value, c.type}, buf).ok());
    EXPECT_EQ(buf, std::string("prefix|") + c.want);
  }
}

// Whole numbers take a faster path: every one reads as the shortest
// round-trip fixed form would have it, sign of zero included.
TEST(AggregatorText, WholeNumbersAsTheShortestFixedForm) {
  auto fixed = [](double v) {
    char buf[400];
    // The reference is the shortest round-trip fixed notation from std::to_chars, which
    // AppendPlainFloat must match.
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  };
  const double two53 = 9007199254740992.0;
  std::vector<double> values = {
      0.0,   -0.0,      1,          -1,   12,  1e15, 1e16,  two53 - 1,         -(two53 - 1),
      two53, two53 + 2, -two53 - 2, 1e21, 0.5, -2.5, 1e300, 4503599627370495.5};
  std::mt19937_64 rng(15);
  for (int i = 0; i < 100000; ++i) {
    // A 64-bit draw shifted right by 11 to 63 bits stays below 2^53 and gets a random sign. Its
    // neighbour one step toward zero is a fraction for small values and another whole number above
    // 2^52.
    const int64_t n = static_cast<int64_t>(rng() >> (11 + rng() % 53)) * (rng() % 2 ? 1 : -1);
    values.push_back(static_cast<double>(n));
    values.push_back(std::nextafter(static_cast<double>(n), 0.0));
  }
  for (double v : values) {
    std::string got = "x";
    AppendPlainFloat(got, v);
    ASSERT_EQ(got, "x" + fixed(v)) << v;
    ASSERT_EQ(FormatPlainFloat(v), fixed(v)) << v;
  }
}

TEST(AggregatorText, UnknownTypeFailsAndLeavesBuffer) {
  std::string buf = "keep";
  // An unknown type must fail before the host or the name is written.
  auto s = EncodeObservation({1, "a", 1, 'x'}, buf);
  EXPECT_EQ(s.message(), "unimplemented type x");
  EXPECT_EQ(buf, "keep");
}

TEST(AggregatorBinary, TwoObservationsByteExact) {
  std::vector<Observation> obs = {{0x0102030405060708, "a", 1.0, 'c', 0x11223344},
                                  {0x0102030405060708, "bc", -2.0, 'g', 0x11223344}};
  std::vector<uint8_t> buf;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, kPacketFrameCap, buf), 2u);
  // Length 39 is the 16-byte header plus records of 10 + 1 and 10 + 2 bytes.
  std::vector<uint8_t> want = {
      0x00, 0x27, 0x00, 0x02,                                      // length 39, count 2
      1,    2,    3,    4,    5, 6, 7, 8, 0x11, 0x22, 0x33, 0x44,  // host, ts
      0x3f, 0xf0, 0,    0,    0, 0, 0, 0, 'c',  1,    'a',         // 1.0
      0xc0, 0x00, 0,    0,    0, 0, 0, 0, 'g',  2,    'b',  'c'};  // -2.0
  EXPECT_EQ(buf, want);
}

TEST(AggregatorBinary, FillsToCapacity) {
  // Each record takes 10 + 40 bytes: (508 - 16) / 50 = 9 fit in a packet frame.
  std::vector<Observation> obs(20, Observation{1, std::string(40, 'n'), 1, 'g', 2});
  std::vector<uint8_t> buf;
  EXPECT_EQ(EncodeObservationsBinbuf(obs, kPacketFrameCap, buf), 9u);
  EXPECT_EQ(buf.size(), 16u + 9 * 50);
  EXPECT_EQ(base::LoadBE16(buf.data()), buf.size());
  EXPECT_EQ(base::LoadBE16(buf.data() + 2), 9);
  // All 20 records fit a stream frame: 16 + 20 × 50 = 1016 bytes.
  EXPECT_EQ(EncodeObservationsBinbuf(obs, kStreamFrameCap, buf), 20u);
  // Not even the first record fits.
  EXPECT_EQ(EncodeObservationsBinbuf(obs, 60, buf), 0u);
  EXPECT_EQ(EncodeObservationsBinbuf({}, kPacketFrameCap, buf), 0u);
}

TEST(AggregatorBinary, OverlongNameIsCut) {
  std::vector<Observation> obs = {{1, std::string(300, 'x'), 5, 'g', 2}};
  std::vector<uint8_t> buf;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, kStreamFrameCap, buf), 1u);
  // The 300-byte name is cut to 255 bytes, so the frame is 16 + 10 + 255 = 281 bytes and the
  // length byte reads 255.
  EXPECT_EQ(buf.size(), 16u + 10 + 255);
  EXPECT_EQ(buf[16 + 9], 255);
  EXPECT_EQ(std::bit_cast<double>(base::LoadBE64(buf.data() + 16)), 5.0);
}

TEST(Sample, ObservationsCarryHostAndTimestamp) {
  Sample s;
  s.host = 9;
  s.timestamp = 1000;
  s.Add("a", 1, 'c');
  s.Add("b", 2, 'd');
  auto obs = GetObservations(s);
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{9, "a", 1, 'c', 1000, 0}));
  EXPECT_EQ(obs[1], (Observation{9, "b", 2, 'd', 1000, 0}));
}

// Specimens are read in bytewise name order, a name added again keeps its
// last value, and names added after a read join the order.
TEST(Sample, SpecimensInNameOrderLastValueWins) {
  Sample s;
  s.Add("b.tput", 1, 'c');
  // This two-part Add joins "a" and ".x" into "a.x", which the next Add replaces with value 3 and
  // type 'd'.
  s.points.Add("a", ".x", 2, 'c');
  s.Add("a.x", 3, 'd');
  s.Add("a-x", 4, 'c');
  s.Add("b.tput", 5, 'g');
  // Three names so far: b.tput, a.x and a-x.
  ASSERT_EQ(s.points.size(), 3u);
  s.Add("a", 6, 'c');
  s.Add("a-x", 7, 'c');
  std::vector<std::pair<std::string, Specimen>> got;
  for (const auto& [name, sp] : s.points) got.emplace_back(name, sp);
  // Bytewise, '-' sorts before '.', and "a" comes before both because it is their prefix.
  const std::vector<std::pair<std::string, Specimen>> want = {
      {"a", {6, 'c'}}, {"a-x", {7, 'c'}}, {"a.x", {3, 'd'}}, {"b.tput", {5, 'g'}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.points.at("a.x").type, 'd');
  EXPECT_EQ(s.points.find("a.x")->second.value, 3);
  EXPECT_FALSE(s.points.contains("a.y"));
  EXPECT_THROW(s.points.at("c"), std::out_of_range);
}

// Names added in any order, mostly in order, or again, read as a std::map
// that kept each name's last value reads them.
TEST(Sample, SpecimensReadAsAMapOfLastValues) {
  std::mt19937 rng(15);
  for (int round = 0; round < 200; ++round) {
    Sample s;
    std::map<std::string, Specimen> want;
    const int n = static_cast<int>(rng() % 300);
    const bool mostly_in_order = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      // Few letters, so that names repeat and are prefixes of one another.
      const int k = mostly_in_order && rng() % 8 != 0 ? i : static_cast<int>(rng() % 300);
      // Names such as "h.3..b" for k = 23: k / 7, then k % 3 dots, then a or b.
      std::string name = "h." + std::to_string(k / 7) + std::string(k % 3, '.') + "ab"[k % 2];
      const Specimen sp{static_cast<double>(i), "cdg"[rng() % 3]};
      s.Add(name, sp.value, sp.type);
      want[name] = sp;
      if (rng() % 50 == 0) {
        // Checking the size in the middle shows that a read between adds neither loses nor
        // duplicates names.
        ASSERT_EQ(s.points.size(), want.size()) << "read between adds";
      }
    }
    std::map<std::string, Specimen> got;
    std::string last;
    for (const auto& [name, sp] : s.points) {
      // A strictly rising sequence proves both the order and that each name appears only once.
      EXPECT_TRUE(got.empty() || last < name) << "in order, once each: " << name;
      last = name;
      got.emplace(name, sp);
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// A name is kept byte for byte whatever the lengths of its two parts, also
// when the name buffer grows between adds.
TEST(Sample, SpecimenNamesOfEveryLengthKeptWhole) {
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Sample s;
  std::map<std::string, Specimen> want;
  for (size_t p = 0; p <= 40; ++p) {
    for (size_t q = 0; q <= 40; q += 3) {
      // Prefixes of 0 to 40 characters after "<p>." and suffixes of 0 to 39 characters in steps of
      // 3 cover many lengths and split points.
      const std::string prefix = std::to_string(p) + "." + bytes.substr(0, p);
      const std::string suffix = bytes.substr(bytes.size() - q);
      const Specimen sp{static_cast<double>(p * 100 + q), 'c'};
      s.points.Add(prefix, suffix, sp.value, sp.type);
      want[prefix + suffix] = sp;
    }
  }
  auto read = [](const Sample& x) {
    std::map<std::string, Specimen> got;
    for (const auto& [name, sp] : x.points) got.emplace(name, sp);
    return got;
  };
  EXPECT_EQ(read(s), want);
  // A copy, and a copy moved on, take more names of their own.
  Sample copy = s;
  Sample moved = std::move(copy);
  moved.Add("~" + bytes, 1, 'g');
  copy = moved;
  copy.Add("~~", 2, 'g');
  // Nothing done to the copies changes s.
  EXPECT_EQ(read(s), want);
  want["~" + bytes] = {1, 'g'};
  EXPECT_EQ(read(moved), want);
  want["~~"] = {2, 'g'};
  EXPECT_EQ(read(copy), want);
}

}  // namespace
}  // namespace nb::delivery
