/*
 * Checks that the renderer made by the OP_MSG request validator matches a BsonStringer built over
 * the list that OpMsgElements merges. For each section layout it compares the plain and escaped
 * texts and the ASCII flag. It also checks the plain flag that OpMsgElements reports, and that the
 * raw bytes the renderer keeps start at the body offset. Sequence builds kind-1 sections and
 * Escaped renders the escaped form for comparison.
 */
#include "mongo/bson_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mongo/mongo_test_util.h"
#include "mongo/validators.h"

namespace nb::mongo {
namespace {

using namespace nb::mongo::testing;  // NOLINT(google-build-using-namespace)

// Builds a kind-1 section: the kind byte, then a size that counts itself but not the kind byte,
// then the identifier and the documents. For example, "documents" (10 bytes with its NUL) plus one
// 12-byte document gives a size of 26.
Bytes Sequence(std::string_view id, const std::vector<Bytes>& docs) {
  Bytes payload = Body().CStr(id);
  for (const Bytes& d : docs) payload.insert(payload.end(), d.begin(), d.end());
  return Concat({Body().U8(1).I32(static_cast<int32_t>(payload.size() + 4)), payload});
}

// Returns the escaped text and sets `ascii` to what AppendEscaped returned, so the flag can be
// compared too.
std::string Escaped(const digest::BsonStringer& s, bool& ascii) {
  base::LineBuffer line;
  ascii = s.AppendEscaped(line);
  return std::string(line.View());
}

// An OP_MSG request's renderer reads the sections it kept only when a text is
// asked for; whatever their layout, its texts are those of the merged list.
TEST(BsonReadTest, OpMsgRendererMatchesTheMergedList) {
  const Bytes insert = Body().U8(0).Json(R"({"insert": "c", "ordered": true, "$db": "d"})");
  Bytes bad_name = Doc(R"({"k": 1})");
  // Byte 5 is the first byte of the first element's name, right after the 4-byte length and the
  // type byte.
  bad_name[5] = 0xff;  // a name that is not UTF-8 fails the full check
  struct Case {
    const char* name;
    Bytes sections;
    bool plain;
  };
  // Layouts whose body comes first and whose sequence documents all decode are expected to be
  // plain; an empty document only ends its sequence and keeps them plain. A sequence before the
  // body, a failing document or a second body makes them not plain.
  const std::vector<Case> cases = {
      {"body alone", insert, true},
      {"body then sequences",
       Concat({insert, Sequence("documents", {Doc(R"({"a": 1, "s": "x\"y"})"), Doc(R"({"b": 2})")}),
               Sequence("more", {Doc(R"({"c": [1, {"d": null}]})")})}),
       true},
      {"text above ASCII", Concat({insert, Sequence("documents", {Doc(R"({"a": "\u00e9"})")})}),
       true},
      {"command alone in its body",
       Concat({Body().U8(0).Json(R"({"insert": "c"})"),
               Sequence("documents", {Doc(R"({"$db": "d"})"), Doc(R"({"a": 1})")})}),
       true},
      {"find",
       Concat({Body().U8(0).Json(R"({"find": "c", "$db": "d"})"),
               Sequence("filter", {Doc(R"({"x": 1})")})}),
       true},
      {"empty document ends a sequence",
       Concat({insert, Sequence("documents", {Doc(R"({"a": 1})"), Doc("{}"), Doc(R"({"b": 2})")})}),
       true},
      {"credentials in a sequence",
       Concat({insert,
               Sequence("documents", {Doc(R"({"speculativeAuthenticate": {"pwd": "secret"}})")})}),
       true},
      {"sequence before the body", Concat({Sequence("documents", {Doc(R"({"a": 1})")}), insert}),
       false},
      {"failed document ends a sequence",
       Concat({insert, Sequence("documents", {Doc(R"({"a": 1})"), bad_name, Doc(R"({"b": 2})")})}),
       false},
      {"two bodies", Concat({insert, Body().U8(0).Json(R"({"x": 1})")}), false},
  };
  for (const auto& c : cases) {
    OpArgs args;
    const base::Status st = validatorOpMsgReq(Concat({Body().I32(0), c.sections}), false, args);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    // std::get throws if the validator produced some other argument kind, which fails the test.
    const OpQuery& q = std::get<OpQuery>(args);
    ASSERT_NE(q.renderer, nullptr) << c.name;

    digest::Document merged;
    size_t at = 0;
    // Starts opposite to the expected value, so the test fails unless OpMsgElements actually
    // writes the flag.
    bool plain = !c.plain;
    ASSERT_TRUE(OpMsgElements(c.sections, merged, at, digest::Check::kFull, &plain).ok());
    EXPECT_EQ(plain, c.plain) << c.name;
    // Built with the renderer's own collection, wrapped and find settings, so only the source of
    // the elements differs.
    const digest::BsonStringer listed(merged, {}, q.collection, q.wrapped, q.find);
    // Guards against both sides rendering empty and comparing equal without showing anything.
    EXPECT_NE(listed.String(), "") << c.name;
    EXPECT_EQ(q.renderer->String(), listed.String()) << c.name;
    bool ascii = false;
    bool listed_ascii = false;
    EXPECT_EQ(Escaped(*q.renderer, ascii), Escaped(listed, listed_ascii)) << c.name;
    EXPECT_EQ(ascii, listed_ascii) << c.name;
    // The bytes kept run from the body document on (or are masked).
    if (c.name != std::string_view("credentials in a sequence")) {
      // `at` is the body offset; for "sequence before the body" it points past the leading
      // sequence.
      EXPECT_EQ(q.renderer->Raw(),
                Bytes(c.sections.begin() + static_cast<std::ptrdiff_t>(at), c.sections.end()))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace nb::mongo
