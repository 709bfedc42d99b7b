#include "nb-docdb-digest_json_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nb::digest_tool {
namespace {

std::string LibraryDump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lines are compared with what the JSON library prints for the same values:
// tools reading events output were written against that text.
TEST(JsonLine, StringsAreWrittenAsTheLibraryWritesThem) {
  const std::string cases[] = {
      "",
      "plain find({\"a\":1})",
      std::string("nul\0in", 6),
      "\x01\x08\x0c\n\r\t\x1f\x7f \"\\/",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // valid UTF-8 stays as it is
      "bad\xff\xfe",                                // stray bytes
      "cut\xe2\x82",                                // sequence cut at the end
      "mix\xe2\x28\xa1x",                           // sequence broken by ASCII
      "ov\xc0\xafz",                                // overlong form
      "sur\xed\xa0\x80r",                           // UTF-16 surrogate
      "\x80",
      "\x01 then caf\xc3\xa9",  // an escape written before the library takes over
  };
  for (const std::string& s : cases) {
    LineBuffer out;
    AppendJsonString(out, s);
    EXPECT_EQ(out.View(), LibraryDump(s)) << s;
  }
}

// Plain runs are copied 8 bytes at a time: a byte to escape or decode at any
// place of a block, and blocks of each byte value, must come out the same.
TEST(JsonLine, EveryByteAtEveryPlaceOfALongRun) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int b = 1; b < 256; ++b) {
    for (size_t at = 0; at < 17; ++at) {
      std::string s = plain;
      s[at] = static_cast<char>(b);
      LineBuffer out;
      AppendJsonString(out, s);
      EXPECT_EQ(out.View(), LibraryDump(s)) << b << " at " << at;
    }
    const std::string block(20, static_cast<char>(b));
    LineBuffer out;
    out.Append("kept");
    AppendJsonString(out, block);
    EXPECT_EQ(out.View(), "kept" + LibraryDump(block)) << b;
  }
}

TEST(JsonLine, ObjectMatchesTheLibrarysSortedObject) {
  std::vector<digest::Tag> tags = {{"app", "web\x01"}, {"team", "caf\xc3\xa9"}};
  LineBuffer out;
  out.Append("left alone|");
  JsonLine(out)
      .Str("a", "x")
      .Bool("b", true)
      .Int("c", -42)
      .Int("d", 1765800000000758000)
      .Hex16("da", 0x08ed97558a40ef09)
      .Hex16("db", 0)
      .Tags("e", tags)
      .Tags("f", {})
      .Bool("g", false)
      .End();
  nlohmann::json j = {{"g", false},
                      {"a", "x"},
                      {"b", true},
                      {"c", -42},
                      {"d", 1765800000000758000},
                      {"da", "08ed97558a40ef09"},
                      {"db", "0000000000000000"},
                      {"f", nlohmann::json::array()}};
  j["e"] = nlohmann::json::array();
  for (const digest::Tag& t : tags) j["e"].push_back({t.Name, t.Value});
  EXPECT_EQ(out.View(), "left alone|" + LibraryDump(j) + "\n");
}

}  // namespace
}  // namespace nb::digest_tool
