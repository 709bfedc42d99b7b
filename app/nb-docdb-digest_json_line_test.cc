#include "nb-docdb-digest_json_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "digest/bson_stringer.h"
#include "digest/bson_testing.h"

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

// Plain runs are copied a block at a time, and the last bytes as two words
// that overlap: a byte to escape or decode at any place of a block or of a
// short string, and blocks of each byte value, must come out the same.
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
    for (size_t len = 1; len < 17; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string s = plain.substr(0, len);
        s[at] = static_cast<char>(b);
        LineBuffer out;
        AppendJsonString(out, s);
        EXPECT_EQ(out.View(), LibraryDump(s)) << b << " at " << at << " of " << len;
      }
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

// A query's full text goes into its line escaped as it is rendered: the line
// must hold what rendering the text and then escaping it gives, for every
// byte a text can carry, in its start (collection, verb, lone argument) and in
// its JSON. Text with bytes above ASCII is left to the library's way.
TEST(JsonLine, TextEscapedAsRenderedMatchesRenderedThenEscaped) {
  struct Case {
    std::string doc;  // extended JSON
    std::string collection;
    bool find;
    std::string wrapped = "";
  };
  std::string all_ascii;  // every byte below 0x80 in one string, then long
  for (int c = 1; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  std::string all_escaped = nlohmann::json(all_ascii).dump();  // as JSON text
  const Case cases[] = {
      {R"({"find":"orders","filter":{"a\"b":"q\"uo\\te\n\t\r\b\f\u0001\u001f\u007f"}})", "orders",
       false},
      {R"({"k":)" + all_escaped + R"(,"big":[)" + all_escaped + "," + all_escaped + "," +
           all_escaped + "," + all_escaped + "]}",
       "", true},
      {R"({"count":"say \"hi\" \\ \u0002"})", "", false},  // lone quoted argument
      {R"({"ping":1})", "co\"ll\u0003", false},            // the collection
      {R"j({"x":{"$regex":"^a\"","$options":"i"},"c":{"$code":"f(\"x\")"},)j"
       R"("b":{"$binary":"AAE=","$type":"00"},"d":{"$numberDouble":"NaN"},)"
       R"("l":{"$numberLong":"-7"},"t":{"$timestamp":{"t":1,"i":2}},)"
       R"("o":{"$oid":"0123456789abcdef01234567"},"m":{"$minKey":1},"e":1.5e300})",
       "", true},
      // what the renderer reads from its element list: credentials masked,
      // a getMore's collection taken away, a wrapped command
      {R"({"saslStart":1,"payload":"secret","$db":"admin"})", "", false},
      {R"({"hello":1,"a":"b","SpeculativeAuthenticate":{"payload":"secret"}})", "", false},
      {R"({"getMore":{"$numberLong":"5"},"collection":"c","batchSize":2})", "c", false},
      {R"({"$query":{"isMaster":1},"x":"y"})", "", false, "isMaster"},
      // bytes above ASCII: valid, and bad ones the renderer replaces
      {R"({"find":"c","filter":{"k":"caf\u00e9"}})", "c", false},
      {R"({"find":"caf\u00e9","filter":{}})", "", false},
  };
  for (const Case& c : cases) {
    const digest::testing::Doc doc(c.doc);
    const digest::BsonStringer s(doc.elements(), {}, c.collection, c.wrapped, c.find);
    const std::string text = s.String();
    ASSERT_FALSE(text.empty()) << c.doc;
    LineBuffer rendered_then_escaped;
    AppendJsonString(rendered_then_escaped, text);

    LineBuffer once;
    once.Append("\"");
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    EXPECT_EQ(s.AppendEscaped(once), ascii) << c.doc;
    if (!ascii) {
      EXPECT_EQ(once.View(), "\"") << "left as it was";
      continue;
    }
    once.Append("\"");
    EXPECT_EQ(once.View(), rendered_then_escaped.View()) << c.doc;
  }

  // Invalid UTF-8 in a JSON string value becomes an ASCII escape, which the
  // line escapes once more; in the collection it stays a byte above ASCII.
  const std::vector<uint8_t> bad = [] {
    bson_t* b = bson_new();
    bson_append_utf8(b, "k", 1, "a\xffz", 3);
    std::vector<uint8_t> v(bson_get_data(b), bson_get_data(b) + b->len);
    bson_destroy(b);
    return v;
  }();
  LineBuffer once, twice;
  ASSERT_TRUE(digest::BsonStringer({}, bad, "", "", true).AppendEscaped(once));
  EXPECT_EQ(once.View(), R"(find({\"k\":\"a\\ufffdz\"}))");
  EXPECT_FALSE(digest::BsonStringer({}, bad, "c\xff", "", true).AppendEscaped(twice));
  EXPECT_EQ(twice.View(), "");
}

// A field whose escaped writer gives up is left out whole, and the next field
// is written as if it had never been tried.
TEST(JsonLine, FieldAGivenUpWriterLeavesOut) {
  for (bool first : {true, false}) {
    LineBuffer tried, plain;
    JsonLine a(tried), b(plain);
    if (!first) a.Int("n", 1), b.Int("n", 1);
    EXPECT_FALSE(a.StrEscapedBy("text", [](LineBuffer& out) {
      out.Append("half");
      out.Cut(out.View().size() - 4);
      return false;
    }));
    a.Str("text", "x\"").End();
    b.Str("text", "x\"").End();
    EXPECT_EQ(tried.View(), plain.View());
  }
}

}  // namespace
}  // namespace nb::digest_tool
