#include "delivery/gob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace std::string_literals;

namespace nb::delivery::gob {
namespace {

// A decoder over a fixed byte string.
struct Bytes {
  std::string data;
  size_t pos = 0;
  ReadFull Reader() {
    return [this](uint8_t* buf, size_t n) {
      if (pos == data.size()) return base::Status::Error("EOF");
      if (data.size() - pos < n) return base::Status::Error("unexpected EOF");
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return base::Status::Ok();
    };
  }
};

TEST(Gob, PrimitiveForms) {
  const struct {
    uint64_t v;
    std::string want;
  } uints[] = {{0, "\x00"s}, {127, "\x7f"}, {128, "\xff\x80"}, {256, "\xfe\x01\x00"s}};
  for (const auto& c : uints) {
    std::string out;
    PutUint(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  std::string out;
  PutInt(out, -65);  // the definition id of the first user type
  EXPECT_EQ(out, "\xff\x81");
  out.clear();
  PutFloat(out, 17.0);
  EXPECT_EQ(out, "\xfe\x31\x40");
}

TEST(Gob, AgentDataRoundTrip) {
  Encoder enc;
  Bytes in;
  enc.Encode(mongo::MetricAgentData{1, "slowOpThresholdMs", "250"}, in.data);
  enc.Encode(mongo::MetricAgentData{0, "", ""}, in.data);
  Decoder dec(in.Reader());
  mongo::MetricAgentData d;
  ASSERT_TRUE(dec.Decode(d).ok());
  EXPECT_EQ(d.Type, 1);
  EXPECT_EQ(d.Name, "slowOpThresholdMs");
  EXPECT_EQ(d.Value, "250");
  ASSERT_TRUE(dec.Decode(d).ok());
  EXPECT_EQ(d.Type, 0);
  EXPECT_EQ(d.Name, "");
  EXPECT_EQ(dec.Decode(d).message(), "EOF");
}

TEST(Gob, UnknownFieldsOfAnyShapeAreSkipped) {
  // A query sample stream carries slices, maps and nested structs; decoding
  // it as agent data must walk over all of them.
  Encoder enc;
  Bytes in;
  QuerySample s;
  s.database = "shop";
  s.failed_rules = {{"r", "m"}};
  s.explain_error = ExplainError{1, "a", "b"};
  s.internal = {{"k", "v"}};
  enc.Encode(s, in.data);
  Decoder dec(in.Reader());
  mongo::MetricAgentData d;
  EXPECT_TRUE(dec.Decode(d).ok());
  EXPECT_EQ(d.Name, "");
}

TEST(Gob, MalformedStreamsAreErrors) {
  Encoder enc;
  std::string good;
  enc.Encode(mongo::MetricAgentData{1, "name", "value"}, good);
  std::vector<std::string> bad = {
      "\x00"s,                      // empty message
      "\xf0"s,                      // length of 16 bytes
      "\xfb\x7f\xff\xff\xff\xff"s,  // a message far over the limit
      "\x02\x82\x01"s,              // a value of an undefined type
      "\x03\x81\x03\x00"s,          // a definition of a built-in id
      good.substr(0, good.size() - 3),
  };
  // Every truncation and every corrupted byte of a good stream.
  for (size_t i = 1; i < good.size(); ++i) bad.push_back(good.substr(0, i));
  for (size_t i = 0; i < good.size(); ++i) {
    std::string g = good;
    g[i] = static_cast<char>(g[i] ^ 0xA5);
    bad.push_back(g);
  }
  int errors = 0;
  for (const std::string& b : bad) {
    Bytes in{b};
    Decoder dec(in.Reader());
    mongo::MetricAgentData d;
    errors += !dec.Decode(d).ok();
  }
  // A flipped byte inside a text can still decode; nothing may crash.
  EXPECT_GE(errors, static_cast<int>(good.size()));
}

}  // namespace
}  // namespace nb::delivery::gob
