/*
 * Tests drive ParseBSON through a fixture that builds a document from JSON, parses it into one
 * reused text string and returns the results. Table-driven cases check the digest text, method,
 * collection, extracted argument and tags. ScopedProcessSettings swaps in the sort and strip
 * levels, the longest digest length, the tag mode or the tag delimiters for one scope, so each
 * case sees only the settings it names. Several tests parse the same document twice, so both a
 * first parse and a parse found in the per-thread shape cache are checked. One test parses on
 * several threads at once to show that per-thread scratch space keeps the texts apart.
 */
#include "digest/parse_bson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "digest/bson_testing.h"
#include "digest/command_table.h"
#include "digest/digest_length.h"
#include "digest/levels.h"
#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "log/log.h"

namespace nb::digest {
namespace {

using testing::Doc;

}  // namespace

// gtest uses this to print a Tag, found by argument-dependent lookup because it shares Tag's
// namespace, so a failed comparison of tag vectors shows each pair as (name, value) rather than
// raw bytes.
void PrintTo(const Tag& t, std::ostream* os) { *os << "(" << t.Name << ", " << t.Value << ")"; }

namespace {

// text_ is the one output string that Parse writes and Digest returns, so every parse in a test
// reuses its memory, as callers are told to do.
class ParseBSONTest : public ::testing::Test {
 protected:
  // The Doc is destroyed when this returns; only the ParsedCommand and text_ outlive the call.
  // Each call gets a fresh ParsedCommand, so stale fields cannot leak in here; the reuse test
  // below covers that case.
  ParsedCommand Parse(std::string_view json, bool find = false) {
    Doc doc(json);
    ParsedCommand r;
    ParseBSON(doc.elements(), text_, find, r);
    return r;
  }
  // The results are dropped; only the digest text that the same parse left in text_ is returned.
  std::string Digest(std::string_view json, bool find = false) {
    (void)Parse(json, find);
    return text_;
  }
  // The digest at the given levels (the other settings at their defaults).
  std::string DigestAt(int sort, int strip, std::string_view json, bool find = false) {
    // The settings hold only until DigestAt returns, so the levels apply to this one parse. The
    // int arguments let tests loop over sort 0..3 and strip 0..2 and cast them to the enums.
    const testing::ScopedProcessSettings at(
        {.levels = {static_cast<SortLevel>(sort), static_cast<StripLevel>(strip)}});
    return Digest(json, find);
  }

  std::string text_;
};

// Commands of every kind at the default levels (sort and strip aggressive).
TEST_F(ParseBSONTest, DefaultLevels) {
  // One row per document: the expected digest, method and collection, all at the default
  // aggressive sort and strip.
  const struct {
    const char* doc;
    bool find;
    const char* digest;
    const char* method;
    const char* collection;
  } cases[] = {
      {R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30}},"limit":10,
           "lsid":{"id":1},"$db":"shop"})",
       false, "orders.find(filter:{qty:{$lt:?}, status:?}, limit:?)", "find", "orders"},
      {R"({"insert":"orders","documents":[{"a":1}],"ordered":true})", false,
       "orders.insert(documents:?, ordered:?)", "insert", "orders"},
      {R"({"getMore":123,"collection":"orders","batchSize":100})", false,
       "orders.getmore(batchsize:?)", "getmore", "orders"},
      {R"({"killCursors":"orders","cursors":[{"$numberLong":"123"},{"$numberLong":"456"}]})", false,
       "orders.killcursors(cursors:?)", "killcursors", "orders"},
      {R"({"hello":1})", false, "hello()", "hello", ""},
      {R"({"b":1,"a":1})", true, "find(a:?, b:?)", "find", ""},
      {R"({"a":{"$add":[1,2]}})", true, "find(a:{})", "find", ""},
      {R"({"$query":{"count":"c","query":{"x":1}},"$readPreference":{"mode":"primary"}})", false,
       "c.count()", "count", "c"},
      {R"({"$query":{"a":1},"$orderby":{"b":1}})", true, "find($orderby:{b:?}, $query:{a:?})",
       "find", ""},
      // The verb is trimmed and lowered and loses one leading "_"; unknown
      // verbs are normalised.
      {R"({" _isSelf ":1})", false, "isself()", "isself", ""},
      {R"({"Orders2024Stats":1})", false, "orders?()", "orders?", ""},
      {R"({"count":" Users_17 ","query":{}})", false, "users_?.count(query:{})", "count",
       "Users_17"},
      // Session and routing fields never reach the text, nested or not.
      {R"({"ping":1,"$clusterTime":{"t":1},"lsid":{"id":1},"$db":"admin",
           "$readPreference":{"mode":"p"}})",
       false, "ping()", "ping", ""},
      {R"({"a":{"lsid":1,"$db":"x","b":2}})", true, "find(a:{b:?})", "find", ""},
      // Scalars, binary data and arrays without documents are "?"; an array
      // of documents stops at its first other item.
      {R"({"x":{"$binary":{"base64":"AAE=","subType":"00"}},"y":[],"z":[1,{"a":1}],
           "w":[{"a":1},5,{"b":1}],"v":{"$oid":"5f3a9c000000000000000000"}})",
       true, "find(v:?, w:{a:?}, ?, x:?, y:?, z:?)", "find", ""},
      {R"({"a":{"b":[{"c":1},{"d":[{"e":null}]}]}})", true, "find(a:{b:{c:?}, {d:{e:?}}})", "find",
       ""},
      // Names are deduplicated at the top level only, after normalisation.
      {R"({"hello":1,"user_1":1,"user_2":2})", false, "hello(user_?:?)", "hello", ""},
      {R"({"a":{"x_1":1,"x_2":1}})", true, "find(a:{x_?:?, x_?:?})", "find", ""},
      {"{}", true, "find()", "find", ""},
      // A number in place of the collection runs an aggregation on the whole
      // database: no collection, no prefix, as for listCollections.
      {R"({"aggregate":1,"pipeline":[{"$currentOp":{"allUsers":true}}],"cursor":{},
           "$db":"admin"})",
       false, "aggregate(pipeline:{$currentop:{allusers:?}}, cursor:{})", "aggregate", ""},
      {R"({"aggregate":{"$numberLong":"1"},"pipeline":[{"$documents":[{"x":1}]}],"cursor":{}})",
       false, "aggregate(pipeline:{$documents:{x:?}}, cursor:{})", "aggregate", ""},
      {R"({"listCollections":1,"filter":{},"$db":"shop"})", false, "listcollections(filter:{})",
       "listcollections", ""},
  };
  // Every document here is far below the default length of 2048 bytes, so none of them may come
  // back truncated.
  for (const auto& c : cases) {
    const ParsedCommand r = Parse(c.doc, c.find);
    EXPECT_EQ(text_, c.digest) << c.doc;
    EXPECT_EQ(r.method, c.method) << c.doc;
    EXPECT_EQ(r.collection, c.collection) << c.doc;
    EXPECT_FALSE(r.truncated) << c.doc;
  }
}

// wrapped is trimmed, as " count " becomes "count", but it keeps its case, while method is
// lowered.
TEST_F(ParseBSONTest, Wrapped) {
  ParsedCommand r = Parse(R"({"$query":{" count ":"c","query":{"x":1}}})");
  EXPECT_EQ(r.wrapped, "count");
  EXPECT_EQ(r.method, "count");
  // Nested wrappers unwrap one after the other.
  r = Parse(R"({"query":{"$query":{"isMaster":1}}})");
  EXPECT_EQ(text_, "ismaster()");
  EXPECT_EQ(r.wrapped, "isMaster");
  // An empty wrapper is an unknown verb like any other.
  EXPECT_EQ(Digest(R"({"$query":{},"a":1})"), "$query(a:?)");
}

// Each document is rejected for a different rule: no elements, a collection that is empty or trims
// to empty, a non-string collection for count or getMore, the "$msg" verb, killCursors without
// cursors, and a non-string user for authenticate.
TEST_F(ParseBSONTest, RejectedDocumentsGiveEmptyResults) {
  for (const char* json : {
           R"({})",
           R"({"count":""})",
           R"({"count":"   "})",
           R"({"count":5})",
           R"({"getMore":1,"collection":5})",
           R"({"$msg":"x","a":1})",
           R"({"killCursors":"c"})",
           R"({"authenticate":1,"user":5})",
       }) {
    // Seeding text_ proves that a rejected parse clears the text rather than leaving the last one
    // in place.
    text_ = "stale";
    const ParsedCommand r = Parse(json);
    EXPECT_EQ(r.method, "") << json;
    EXPECT_EQ(r.collection, "") << json;
    EXPECT_EQ(r.args, "") << json;
    EXPECT_TRUE(r.tags.empty()) << json;
    EXPECT_FALSE(r.truncated) << json;
    EXPECT_EQ(text_, "") << json;
  }
}

// The results go into a ParsedCommand the caller may reuse: every field of it
// is overwritten, whether the command is parsed, found in the cache or
// rejected.
TEST_F(ParseBSONTest, ReusedResultsKeepNothingOfTheLastParse) {
  // With a limit of 40 the third document's text is cut, so truncated is true once and the
  // following parse must reset it.
  DecodeSettings settings;
  settings.SetMaxDigestLength(40);
  const testing::ScopedProcessSettings scoped(settings);
  // The order is chosen so that each field set by one parse must be cleared by the next: args
  // after killCursors, tags after the commented find, truncated after the long filter, wrapped
  // before the rejected count.
  const char* docs[] = {
      R"({"killCursors":"c","cursors":[{"$numberLong":"123"}]})",
      R"({"find":"orders","filter":{"a":1}})",
      R"({"find":"c","comment":"app=web","filter":{"averyveryverylongname":1,"b":2}})",
      R"({"ping":1})",
      R"({"$query":{"count":"c","query":{"x":1}}})",
      R"({"count":""})",
      R"({"$query":{"count":"c","query":{"x":1}}})",
  };
  ParsedCommand reused;
  std::string text;
  // Each cacheable command is found in the cache by its second parse.
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* json : docs) {
      // fresh and reused are filled by separate calls into separate strings (text_ and text), so
      // any field that reused keeps from an earlier parse shows up as a difference.
      const ParsedCommand fresh = Parse(json);
      Doc doc(json);
      ParseBSON(doc.elements(), text, false, reused);
      EXPECT_EQ(text, text_) << json;
      EXPECT_EQ(reused.collection, fresh.collection) << json;
      EXPECT_EQ(reused.method, fresh.method) << json;
      EXPECT_EQ(reused.args, fresh.args) << json;
      EXPECT_EQ(reused.tags, fresh.tags) << json;
      EXPECT_EQ(reused.wrapped, fresh.wrapped) << json;
      EXPECT_EQ(reused.truncated, fresh.truncated) << json;
    }
  }
}

// How the sort and strip levels shape an insert: the documents field is
// highly variable; writeConcern is an ordinary nested field.
TEST_F(ParseBSONTest, InsertAtEveryLevel) {
  const char* doc = R"({"insert":"orders","writeConcern":{"w":1,"j":true},"ordered":true,
                       "documents":[{"b":1,"a":{"d":1,"c":1}},{"z":1}]})";
  // Row is the sort level, column the strip level. Strip 0 keeps all of documents, strip 1 keeps
  // one level inside each of its documents (a:?), and strip 2 writes documents as "?". The none
  // and polite rows differ only inside documents; aggressive and everything also sort the top
  // level and writeConcern.
  const char* expected[4][3] = {
      {"orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:{b:?, a:{d:?, c:?}}, {z:?})",
       "orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:{b:?, a:?}, {z:?})",
       "orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:?)"},
      {"orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:{a:{c:?, d:?}, b:?}, {z:?})",
       "orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:{a:?, b:?}, {z:?})",
       "orders.insert(writeconcern:{w:?, j:?}, ordered:?, documents:?)"},
      {"orders.insert(documents:{a:{c:?, d:?}, b:?}, {z:?}, ordered:?, writeconcern:{j:?, w:?})",
       "orders.insert(documents:{a:?, b:?}, {z:?}, ordered:?, writeconcern:{j:?, w:?})",
       "orders.insert(documents:?, ordered:?, writeconcern:{j:?, w:?})"},
      {"orders.insert(documents:{a:{c:?, d:?}, b:?}, {z:?}, ordered:?, writeconcern:{j:?, w:?})",
       "orders.insert(documents:{a:?, b:?}, {z:?}, ordered:?, writeconcern:{j:?, w:?})",
       "orders.insert(documents:?, ordered:?, writeconcern:{j:?, w:?})"},
  };
  // Each pair of levels gets its own ScopedProcessSettings through DigestAt, so no level carries
  // over to the next iteration.
  for (int sort = 0; sort < 4; ++sort) {
    for (int strip = 0; strip < 3; ++strip) {
      EXPECT_EQ(DigestAt(sort, strip, doc), expected[sort][strip])
          << "sort " << sort << " strip " << strip;
    }
  }
}

// Finds and OP_QUERY filters sort from the aggressive level, plain commands
// only at "everything", unknown verbs (hello) at every level; strip never
// changes any of these.
TEST_F(ParseBSONTest, SortLevelsByKindOfCommand) {
  const struct {
    const char* doc;
    bool find;
    const char* unsorted;  // sort none and polite
    const char* aggressive;
    const char* everything;
  } cases[] = {
      {R"({"find":"orders","limit":10,"filter":{"status":"A","qty":{"$lt":30}}})", false,
       "orders.find(limit:?, filter:{status:?, qty:{$lt:?}})",
       "orders.find(filter:{qty:{$lt:?}, status:?}, limit:?)",
       "orders.find(filter:{qty:{$lt:?}, status:?}, limit:?)"},
      {R"({"count":"c","query":{"b":1,"a":1},"limit":1})", false,
       "c.count(query:{b:?, a:?}, limit:?)", "c.count(query:{b:?, a:?}, limit:?)",
       "c.count(limit:?, query:{a:?, b:?})"},
      {R"({"hello":1,"b":{"y":1,"x":1},"a":1})", false, "hello(a:?, b:{x:?, y:?})",
       "hello(a:?, b:{x:?, y:?})", "hello(a:?, b:{x:?, y:?})"},
      {R"({"b":1,"a":{"d":1,"c":1}})", true, "find(b:?, a:{d:?, c:?})", "find(a:{c:?, d:?}, b:?)",
       "find(a:{c:?, d:?}, b:?)"},
      // Without sorting, names are not deduplicated either.
      {R"({"count":"c","user_1":1,"user_2":1})", false, "c.count(user_?:?, user_?:?)",
       "c.count(user_?:?, user_?:?)", "c.count(user_?:?)"},
  };
  for (const auto& c : cases) {
    for (int sort = 0; sort < 4; ++sort) {
      for (int strip = 0; strip < 3; ++strip) {
        // Sort levels 0 and 1 share the unsorted column, 2 is aggressive, and 3 is everything.
        const char* want = sort < 2 ? c.unsorted : sort == 2 ? c.aggressive : c.everything;
        EXPECT_EQ(DigestAt(sort, strip, c.doc, c.find), want)
            << c.doc << " sort " << sort << " strip " << strip;
      }
    }
  }
}

// updates and the findAndModify update field are the command table's troublesome fields for these
// verbs (see CommandTable below).
TEST_F(ParseBSONTest, UpdateAndFindAndModifyStripTheirVariableField) {
  const char* update = R"({"update":"c","updates":[{"q":{"b":1,"a":1},"u":{"$set":{"x":1}}}]})";
  // At aggressive strip the whole troublesome field becomes "?"; polite keeps the names one level
  // in; none keeps its full shape, left unsorted at kSortNone.
  EXPECT_EQ(DigestAt(kSortAggressive, kStripAggressive, update), "c.update(updates:?)");
  EXPECT_EQ(DigestAt(kSortNone, kStripPolite, update), "c.update(updates:{q:?, u:?})");
  EXPECT_EQ(DigestAt(kSortNone, kStripNone, update),
            "c.update(updates:{q:{b:?, a:?}, u:{$set:{x:?}}})");

  const char* fam = R"({"findAndModify":"c","query":{"b":1},"update":{"$inc":{"n":1}}})";
  // Only the troublesome update field is stripped; query keeps its shape at every strip level.
  EXPECT_EQ(DigestAt(kSortAggressive, kStripAggressive, fam),
            "c.findandmodify(query:{b:?}, update:?)");
  EXPECT_EQ(DigestAt(kSortAggressive, kStripNone, fam),
            "c.findandmodify(query:{b:?}, update:{$inc:{n:?}})");
}

TEST_F(ParseBSONTest, TruncationAtTheLongestDigest) {
  // "hello(" + name + ":?" is 8 bytes plus the name; the ")" fits while the
  // text before it is shorter than the limit.
  {
    const testing::ScopedProcessSettings at20({.max_digest_length = 20});
    ParsedCommand r = Parse(R"({"hello":1,"aaaaaaaaaaa":1})");
    // Worked numbers: 11 a's give 19 bytes before ")" and exactly 20 with it, so nothing is cut;
    // 12 a's give 20 before ")", so the ")" is dropped and truncated is set.
    EXPECT_EQ(text_, "hello(aaaaaaaaaaa:?)");
    EXPECT_FALSE(r.truncated);
    r = Parse(R"({"hello":1,"aaaaaaaaaaaa":1})");
    EXPECT_EQ(text_, "hello(aaaaaaaaaaaa:?");
    EXPECT_TRUE(r.truncated);
    r = Parse(R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30}}})");
    // "orders.find(filter:{" is exactly 20 bytes, so the cut falls inside the nested filter, yet
    // method and collection are still reported.
    EXPECT_EQ(text_, "orders.find(filter:{");
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.method, "find");
    EXPECT_EQ(r.collection, "orders");
  }

  // The same at the default length of 2048 bytes.
  ASSERT_EQ(Settings().max_digest_length, kDefaultMaxDigestLength);
  // 2039 a's plus the 8 bytes of "hello(" and ":?" make 2047, so ")" brings the text to exactly
  // 2048; 2040 a's fill 2048 before the ")".
  const std::string fits = R"({"hello":1,")" + std::string(2039, 'a') + R"(":1})";
  ParsedCommand r = Parse(fits);
  EXPECT_EQ(text_.size(), 2048u);
  EXPECT_TRUE(text_.ends_with(":?)"));
  EXPECT_FALSE(r.truncated);
  const std::string cut = R"({"hello":1,")" + std::string(2040, 'a') + R"(":1})";
  r = Parse(cut);
  EXPECT_EQ(text_.size(), 2048u);
  EXPECT_TRUE(text_.ends_with(":?"));
  EXPECT_TRUE(r.truncated);

  // Long texts are cut at exactly the limit, however deep the cut falls.
  std::string many = R"({"find":"c","filter":{)";
  // 500 nested fields with arrays of documents run far past 2048 bytes, so the cut lands deep
  // inside the nesting rather than at a top-level field.
  for (int i = 0; i < 500; ++i) many += R"("f)" + std::to_string(i) + R"(":{"g":[{"h":1}]},)";
  many += R"("z":1}})";
  r = Parse(many);
  EXPECT_EQ(text_.size(), 2048u);
  EXPECT_TRUE(r.truncated);
}

TEST_F(ParseBSONTest, MaxDigestLengthSetting) {
  const struct {
    int64_t set;
    size_t got;
  } cases[] = {{-1, 65000}, {0, 65000}, {1, 1}, {2048, 2048}, {65000, 65000}, {65001, 65000}};
  for (const auto& c : cases) {
    DecodeSettings d;
    d.SetMaxDigestLength(c.set);
    EXPECT_EQ(d.max_digest_length, c.got) << c.set;
  }
  const testing::ScopedProcessSettings at5({.max_digest_length = 5});
  std::string text = "abcdefg";
  // CutDigest trims to the current limit and reports whether it shortened the text; a second call
  // on text already at 5 bytes returns false.
  EXPECT_TRUE(CutDigest(text));
  EXPECT_EQ(text, "abcde");
  EXPECT_FALSE(CutDigest(text));
}

// The comment value never reaches the digest text (checked below); only the tags drawn from it are
// kept.
TEST_F(ParseBSONTest, CommentTags) {
  const struct {
    const char* doc;
    bool find;
    std::vector<Tag> tags;
  } cases[] = {
      {R"({"find":"c","comment":"app=web team=core"})", false, {{"app", "web"}, {"team", "core"}}},
      {R"({"find":"c","comment":"App=Web_1f a=b=c x y= =z"})", false, {{"app", "web_?"}}},
      {R"({"find":"c","comment":5})", false, {}},
      {R"({"find":"c","$comment":{"app":"web","n":1,"team":"Core"}})",
       false,
       {{"app", "web"}, {"team", "core"}}},
      {R"({"find":"c","$comment":"app=web"})", false, {}},
      {R"({"b":1,"comment":"a=b"})", true, {{"a", "b"}}},
      // Only a top-level comment counts; a repeated one is skipped with its
      // name when names are deduplicated (sorted: "Comment" < "comment").
      {R"({"find":"c","filter":{"comment":"a=b"}})", false, {}},
      {R"({"hello":1,"comment":"a=b","Comment":"c=d"})", false, {{"c", "d"}}},
      {R"({"count":"c","comment":"a=b","Comment":"c=d"})", false, {{"a", "b"}, {"c", "d"}}},
  };
  // Parse returns a temporary, so its tags are compared before the next case overwrites text_.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.doc, c.find).tags, c.tags) << c.doc;
  EXPECT_EQ(Digest(R"({"find":"c","comment":"app=web"})"), "c.find(comment:?)");
}

// Each block holds its own tag mode; in every mode names and values are lowered.
TEST_F(ParseBSONTest, TagModesAndDelimiters) {
  {
    const testing::ScopedProcessSettings value({.tag_mode = TagMode::kValue});
    // kValue normalises only the value.
    EXPECT_EQ(Parse(R"({"find":"c","comment":"App=Web/1"})").tags,
              (std::vector<Tag>{{"app", "web?"}}));
  }
  {
    const testing::ScopedProcessSettings name({.tag_mode = TagMode::kName});
    // kName normalises only the name; the value keeps its digits.
    EXPECT_EQ(Parse(R"({"find":"c","comment":"user_12=Web/1"})").tags,
              (std::vector<Tag>{{"user_?", "web_1"}}));
  }
  DecodeSettings no{.tag_mode = TagMode::kNo};
  // SetTagDelimiters accepts ":," here, so that pairs are written App:Web/1 and separated by
  // commas; with kNo, neither name nor value is normalised.
  ASSERT_TRUE(no.SetTagDelimiters(":,"));
  {
    const testing::ScopedProcessSettings scoped(no);
    EXPECT_EQ(Parse(R"({"find":"c","comment":"App:Web/1,team:core"})").tags,
              (std::vector<Tag>{{"app", "web_1"}, {"team", "core"}}));
  }
  // A one-character delimiter string is refused, and returns false.
  EXPECT_FALSE(no.SetTagDelimiters("="));
  // An unrecognised mode name falls back to kBoth rather than failing.
  EXPECT_EQ(ParseTagMode("anything"), TagMode::kBoth);
}

TEST_F(ParseBSONTest, TagsPastTheLimitAreStillFound) {
  const testing::ScopedProcessSettings at10({.max_digest_length = 10});
  const ParsedCommand r =
      Parse(R"({"hello":1,"aaaaaaaaaaaaaaa":{"x":1},"comment":"a=b","comment ":"c=d"})");
  EXPECT_TRUE(r.truncated);
  // The text stops after 10 bytes, well before the comment field, yet tags are still gathered from
  // the whole document.
  EXPECT_EQ(text_, "hello(aaaa");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "b"}}));
}

TEST_F(ParseBSONTest, ArgumentExtractors) {
  const struct {
    const char* doc;
    // killCursors joins the cursor ids with commas and leaves out -1. An empty array is accepted
    // with empty args. A bare number or a lone document instead of an array of $numberLong values
    // is rejected.
    const char* args;  // nullptr: the document is rejected
  } cases[] = {
      {R"({"killCursors":"c","cursors":[{"$numberLong":"123"},{"$numberLong":"-1"},
           {"$numberLong":"456"}]})",
       "123,456"},
      {R"({"killCursors":"c","cursors":[]})", ""},
      {R"({"killCursors":"c","cursors":[123]})", nullptr},
      {R"({"killCursors":"c","cursors":{"$numberLong":"123"}})", nullptr},
      {R"({"authenticate":1,"user":" alice ","mechanism":"MONGODB-X509"})", "alice"},
      {R"({"authenticate":1})", nullptr},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-256",
           "payload":{"$binary":{"base64":"biwsbj0gYm9iICxyPW5vbmNl","subType":"00"}}})",
       "bob"},  // n,,n= bob ,r=nonce
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"n,,n=carol,r=abc"})", "carol"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"xxx"})", "censored"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"y,,n=carol,r=abc"})", nullptr},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"n,,n=carol,r=abc,x"})", nullptr},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"n,,u=carol,r=abc"})", nullptr},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1"})", nullptr},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":5})", nullptr},
      {R"({"saslStart":1,"payload":"xxx"})", nullptr},
      {R"({"saslStart":1,"mechanism":5,"payload":"xxx"})", nullptr},
      {R"({"saslStart":1,"mechanism":"GSSAPI","payload":"xxx"})", nullptr},
      // PLAIN: authzid NUL authcid NUL password; the password is never taken.
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":"dave\u0000dave\u0000secret"})", "dave"},
      // An empty authzid stands for the authcid itself: accepted, since drivers send
      // PLAIN that way.
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":"\u0000dave\u0000secret"})", "dave"},
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":" dave \u0000secret"})", "dave"},
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":"admin\u0000dave\u0000secret"})", nullptr},
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":"secret"})", nullptr},
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":"\u0000\u0000secret"})", nullptr},
  };
  for (const auto& c : cases) {
    const ParsedCommand r = Parse(c.doc);
    // A rejected document leaves both method and text empty; an accepted one must have a method,
    // and its args are compared.
    if (c.args == nullptr) {
      EXPECT_EQ(r.method, "") << c.doc;
      EXPECT_EQ(text_, "") << c.doc;
    } else {
      EXPECT_NE(r.method, "") << c.doc;
      EXPECT_EQ(r.args, c.args) << c.doc;
    }
  }
  // The user name is the argument; nothing of the payload reaches the text.
  EXPECT_EQ(Digest(R"({"saslStart":1,"mechanism":"PLAIN","payload":"\u0000dave\u0000secret"})"),
            "saslstart(mechanism:?, payload:?)");
}

TEST_F(ParseBSONTest, NoticesAreLoggedOncePerText) {
  // The log level is saved here and restored after each capture, so later tests log at their usual
  // level.
  const int level = log::Level();
  log::SetLevel(log::kInfo);
  ::testing::internal::CaptureStderr();
  // Each document is parsed three times, but each notice must appear once in the captured output.
  for (int i = 0; i < 3; ++i) {
    (void)Parse(R"({"someNewVerbForLogTest":1})");
    (void)Parse(R"({"saslStart":1,"mechanism":"LOG-TEST-MECH","payload":"x"})");
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  EXPECT_THAT(logged, ::testing::HasSubstr("Unknown method somenewverbforlogtest"));
  EXPECT_THAT(logged,
              ::testing::HasSubstr("invalid args for command [saslstart] err=unsupported mechanism "
                                   "LOG-TEST-MECH"));
  // find and rfind agree only when the text occurs exactly once.
  EXPECT_EQ(logged.find("Unknown method"), logged.rfind("Unknown method"));
  // Captured text cannot start a line of its own in the log.
  ::testing::internal::CaptureStderr();
  log::SetLevel(log::kInfo);
  (void)Parse(R"({"fake\n[ERROR] forged":1})");
  const std::string quoted = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  EXPECT_THAT(quoted, ::testing::HasSubstr(R"(Unknown method "fake\n[error] forged")"));
  // This checks the first capture again: the invalid-args notice of the three saslStart parses
  // must occur once.
  EXPECT_EQ(logged.find("invalid args"), logged.rfind("invalid args"));
}

TEST_F(ParseBSONTest, ElementListsFromSeveralDocuments) {
  // A command followed by the documents of a sequence, as one list.
  Doc body(R"({"insert":"c","$db":"d"})");
  Doc seq1(R"({"a":1})");
  Doc seq2(R"({"b":{"x":1}})");
  Document merged = body.elements();
  merged.insert(merged.end(), seq1.elements().begin(), seq1.elements().end());
  merged.insert(merged.end(), seq2.elements().begin(), seq2.elements().end());
  // kSortNone keeps the list in the order it was built, so the digest shows the sequence fields
  // after the body's verb.
  const testing::ScopedProcessSettings unsorted({.levels = {kSortNone, kStripAggressive}});
  ParsedCommand r;
  ParseBSON(merged, text_, false, r);
  EXPECT_EQ(text_, "c.insert(a:?, b:{x:?})");
  EXPECT_EQ(r.method, "insert");
}

// The documents of a sequence repeat their names in one list. Where fields are
// sorted the first element of a name is the one written; unsorted, each is.
TEST_F(ParseBSONTest, NamesRepeatedAcrossTheDocumentsOfASequence) {
  const struct {
    const char* body;
    std::vector<const char*> seq;
    Levels levels;
    size_t limit;
    const char* digest;
    std::vector<Tag> tags;
  } cases[] = {
      {R"({"insert":"c","$db":"d"})",
       {R"({"b":[{"x":1}],"a":1})", R"({"a":{"y":1},"b":2})", R"({"a":[{"z":1}]})"},
       {},
       2048,
       "c.insert(a:?, b:{x:?})",
       {}},
      {R"({"insert":"c","$db":"d"})",
       {R"({"b":[{"x":1}],"a":1})", R"({"a":{"y":1},"b":2})"},
       {kSortNone, kStripAggressive},
       2048,
       "c.insert(b:{x:?}, a:?, a:{y:?}, b:?)",
       {}},
      // a comment repeated in each document is taken once, whether the text
      // still has room or not
      {R"({"hello":1})",
       {R"({"comment":"a=b"})", R"({"comment":"c=d"})"},
       {},
       2048,
       "hello(comment:?)",
       {{"a", "b"}}},
      {R"({"hello":1,"aaaaaaaaaaaaaaa":1})",
       {R"({"comment":"a=b"})", R"({"comment":"c=d"})"},
       {},
       10,
       "hello(aaaa",
       {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    const testing::ScopedProcessSettings at({.levels = c.levels, .max_digest_length = c.limit});
    Doc body(c.body);
    // Each Doc lives in a unique_ptr, which keeps it at a fixed address and alive for the whole
    // case while merged refers to its elements.
    std::vector<std::unique_ptr<Doc>> docs;
    Document merged = body.elements();
    // enough documents for a list longer than the short ones sorted in place
    for (int round = 0; round < 12; ++round) {
      for (const char* json : c.seq) {
        docs.push_back(std::make_unique<Doc>(json));
        merged.insert(merged.end(), docs.back()->elements().begin(), docs.back()->elements().end());
      }
    }
    // Unsorted cases keep only the body's 2 elements plus the first round's 4, that is 6, so the
    // digest shows one round with every repeat written.
    if (c.levels.sort == kSortNone) merged.erase(merged.begin() + 6, merged.end());
    for (int pass = 0; pass < 2; ++pass) {  // parsed, then found in the cache
      ParsedCommand r;
      // r is declared inside the loop, so each pass starts from a fresh result, and pass 1 checks
      // what the cache alone supplies.
      ParseBSON(merged, text_, false, r);
      EXPECT_EQ(text_, c.digest) << c.body << " pass " << pass;
      EXPECT_EQ(r.tags, c.tags) << c.body << " pass " << pass;
    }
  }
}

// Each thread parses with its own scratch space: texts never mix.
TEST_F(ParseBSONTest, ConcurrentParses) {
  const char* docs[] = {
      R"({"find":"a","filter":{"x":{"y":[{"z":1}]}},"comment":"t=1"})",
      R"({"insert":"b","documents":[{"q":1}],"ordered":true})",
      R"({"someVerb":1,"k":{"v":1}})",
      R"({"count":"d","query":{"n":[{"m":1},{"o":2}]}})",
  };
  std::vector<std::string> want;
  // The expected texts are taken from single-threaded parses before any thread starts.
  for (const char* d : docs) want.push_back(Digest(d));
  // Each thread counts only in its own slot, so the counters need no lock; they are read only
  // after every join.
  std::vector<int> mismatches(std::size(docs));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(docs); ++i) {
    threads.emplace_back([&, i] {
      Doc doc(docs[i]);
      std::string text;
      ParsedCommand r;
      // 2000 repeats per thread give the threads many chances to overlap while each reuses its own
      // text and result.
      for (int n = 0; n < 2000; ++n) {
        ParseBSON(doc.elements(), text, false, r);
        if (text != want[i]) ++mismatches[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(docs); ++i) EXPECT_EQ(mismatches[i], 0) << docs[i];
}

TEST_F(ParseBSONTest, CommandTable) {
  const struct {
    const char* verb;
    bool has_collection;
    bool ignore_warnings;
    bool find;
    const char* troublesome;
  } cases[] = {
      {"find", true, false, true, ""},
      {"findandmodify", true, false, true, "update"},
      {"insert", true, false, false, "documents"},
      {"update", true, false, false, "updates"},
      {"delete", true, false, false, "deletes"},
      {"replsetgetstatus", false, true, false, ""},
      {"indexstats", true, false, false, ""},
      {"endsessions", false, false, false, ""},
      {"mapreduce.shardedfinish", false, false, false, ""},
  };
  for (const auto& c : cases) {
    // LookupMethod returns a table entry or nullptr; the flags checked here decide whether a verb
    // needs a collection, whether its warnings are ignored, whether it sorts as a find, and which
    // field is stripped as troublesome.
    const MongoMethodDesc* d = LookupMethod(c.verb);
    ASSERT_NE(d, nullptr) << c.verb;
    EXPECT_EQ(d->HasCollection, c.has_collection) << c.verb;
    EXPECT_EQ(d->IgnoreWarnings, c.ignore_warnings) << c.verb;
    EXPECT_EQ(d->ItsAfind, c.find) << c.verb;
    EXPECT_EQ(d->TroublesomeField, c.troublesome) << c.verb;
  }
  EXPECT_EQ(LookupMethod("Find"), nullptr);  // verbs are looked up lower-cased
  // hello has no table entry, which is why it is treated above as an unknown verb.
  EXPECT_EQ(LookupMethod("hello"), nullptr);
}

}  // namespace
}  // namespace nb::digest
