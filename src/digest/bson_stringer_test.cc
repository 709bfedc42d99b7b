#include "digest/bson_stringer.h"

#include <gtest/gtest.h>

#include "digest/bson_testing.h"

namespace nb::digest {
namespace {

using testing::BsonBytes;
using testing::Doc;

struct Case {
  const char* doc;
  const char* collection;
  const char* wrapped;
  bool find;
  const char* text;
};

// Each request is rendered from its parsed element list (OP_MSG) and from its
// raw bytes alone (OP_QUERY, OP_COMMAND), checked or not; all must agree.
TEST(BsonStringerTest, FullText) {
  const Case cases[] = {
      // An OP_QUERY find on orders.
      {R"({"status":"A"})", "orders", "", true, R"(orders.find({"status":"A"}))"},
      {R"({"status":"A","qty":{"$lt":30}})", "", "", true,
       R"(find({"status":"A"},{"qty":[{"$lt":30}]}))"},
      // Commands: the verb element names the call and is not repeated.
      {R"({"find":"orders","filter":{"status":"A"},"limit":{"$numberLong":"10"},"$db":"shop"})",
       "orders", "", false,
       R"(orders.find({"filter":[{"status":"A"}]},{"limit":{"$numberLong":"10"}},{"$db":"shop"}))"},
      {R"({"find":"orders","filter":{}})", "", "", false, R"(orders.find({"filter":[]}))"},
      {R"({"count":"c"})", "", "", false, R"(count("c"))"},
      {R"({"drop":"a\"b\\c"})", "", "", false, R"(drop("a\"b\\c"))"},
      {R"({"count":"  ","x":1})", "", "", false, R"(count({"x":1}))"},
      {R"({"ping":1})", "", "", false, "ping()"},
      {R"({"insert":"c","documents":[{"a":1},{"b":[1,2]}]})", "c", "", false,
       R"(c.insert({"documents":[[{"a":1}],[{"b":[1,2]}]]}))"},
      // A getMore loses its collection element to the prefix.
      {R"({"getMore":{"$numberLong":"123"},"collection":"orders","batchSize":100})", "orders", "",
       false, R"(orders.getMore({"batchSize":100}))"},
      // A wrapped command takes the wrapped name when no collection is known.
      {R"({"$query":{"isMaster":1},"$readPreference":{"mode":"primary"}})", "", "isMaster", false,
       R"(isMaster({"$readPreference":[{"mode":"primary"}]}))"},
      {R"({"$query":{"a":1}})", "", "a", true, R"(find({"$query":[{"a":1}]}))"},
  };
  for (const Case& c : cases) {
    Doc doc(c.doc);
    const BsonStringer parsed(doc.elements(), {}, c.collection, c.wrapped, c.find);
    EXPECT_EQ(parsed.String(), c.text) << c.doc;
    const BsonStringer raw({}, doc.bytes(), c.collection, c.wrapped, c.find);
    EXPECT_EQ(raw.String(), c.text) << c.doc;
    EXPECT_EQ(raw.Raw(), doc.bytes());
    // (bytes the decoder read already are only stepped over)
    const BsonStringer checked({}, doc.bytes(), c.collection, c.wrapped, c.find,
                               BsonStringer::Bytes::kChecked);
    EXPECT_EQ(checked.String(), c.text) << c.doc;
  }
}

// Credentials never leave in a rendered text or in the raw request handed on
// with samples: the payloads of authentication exchanges and the passwords of
// user management become the mask, at any depth and whatever their type; the
// user names and the rest of the command stay readable.
TEST(BsonStringerTest, CredentialsAreMasked) {
  const struct {
    const char* doc;
    const char* wrapped;
    const char* text;
  } cases[] = {
      // SASL PLAIN: "\0dave\0secret" as binary data.
      {R"({"saslStart":1,"mechanism":"PLAIN",
           "payload":{"$binary":{"base64":"AGRhdmUAc2VjcmV0","subType":"00"}},"$db":"$external"})",
       "", R"(saslStart({"mechanism":"PLAIN"},{"payload":"******"},{"$db":"$external"}))"},
      {R"({"saslContinue":1,"conversationId":1,
           "payload":{"$binary":{"base64":"Yz1iaXdzLHI9c2VjcmV0","subType":"00"}}})",
       "", R"(saslContinue({"conversationId":1},{"payload":"******"}))"},
      {R"({"authenticate":1,"user":"bob","nonce":"2375531c32080ae8","key":"21742f26431831d5"})", "",
       R"(authenticate({"user":"bob"},{"nonce":"******"},{"key":"******"}))"},
      {R"({"createUser":"dave","pwd":"secret","roles":[{"role":"read","db":"x"}]})", "",
       R"(createUser({"pwd":"******"},{"roles":[[{"role":"read"},{"db":"x"}]]}))"},
      {R"({"updateUser":"dave","PWD":"secret","customData":{"password":"p"}})", "",
       R"(updateUser({"PWD":"******"},{"customData":[{"password":"******"}]}))"},
      {R"({"copydb":1,"fromdb":"a","todb":"b","username":"u","nonce":"n","key":"k"})", "",
       R"(copydb({"fromdb":"a"},{"todb":"b"},{"username":"u"},{"nonce":"******"},{"key":"******"}))"},
      // A driver's first hello may start the authentication itself.
      {R"({"hello":1,"speculativeAuthenticate":{"saslStart":1,"mechanism":"SCRAM-SHA-256",
           "payload":{"$binary":{"base64":"c2VjcmV0","subType":"00"}},"db":"admin"},
           "client":{"application":{"name":"key"}},"nonce":1})",
       "",
       R"(hello({"speculativeAuthenticate":[{"saslStart":1},{"mechanism":"SCRAM-SHA-256"},{"payload":"******"},{"db":"admin"}]},{"client":[{"application":[{"name":"key"}]}]},{"nonce":1}))"},
      // Wrapped in {$query: ...} by a router-aware driver.
      {R"({"$query":{"saslStart":1,"payload":"x"},"$readPreference":{"mode":"primary"}})",
       "saslStart", R"(saslStart({"$readPreference":[{"mode":"primary"}]}))"},
      // Elsewhere such names are ordinary data.
      {R"({"createIndexes":"c","indexes":[{"key":{"a":1},"name":"a_1"}]})", "",
       R"(createIndexes({"indexes":[[{"key":[{"a":1}]},{"name":"a_1"}]]}))"},
      {R"({"distinct":"c","key":"password"})", "", R"(distinct({"key":"password"}))"},
  };
  for (const auto& c : cases) {
    Doc doc(c.doc);
    const BsonStringer parsed(doc.elements(), {}, "", c.wrapped, false);
    EXPECT_EQ(parsed.String(), c.text) << c.doc;
    const BsonStringer raw({}, doc.bytes(), "", c.wrapped, false);
    EXPECT_EQ(raw.String(), c.text) << c.doc;
    const BsonStringer checked({}, doc.bytes(), "", c.wrapped, false,
                               BsonStringer::Bytes::kChecked);
    EXPECT_EQ(checked.String(), c.text) << c.doc;
    EXPECT_EQ(checked.Raw(), raw.Raw()) << c.doc;
    // The raw request handed on renders the same way.
    const BsonStringer again({}, raw.Raw(), "", c.wrapped, false);
    EXPECT_EQ(again.String(), c.text) << c.doc;
    const std::vector<uint8_t> handed_on = raw.Raw();
    const std::string bytes(handed_on.begin(), handed_on.end());
    for (const char* secret : {"secret", "c2VjcmV0", "2375531c32080ae8", "21742f26431831d5"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << c.doc;
    }
  }
  // A find's filter is data, whatever its names.
  Doc filter(R"({"pwd":"x"})");
  EXPECT_EQ(BsonStringer({}, filter.bytes(), "users", "", true).String(),
            R"(users.find({"pwd":"x"}))");
}

TEST(BsonStringerTest, NothingToRender) {
  EXPECT_EQ(BsonStringer({}, {}, "c", "", true).String(), "");
  EXPECT_EQ(BsonStringer({}, BsonBytes("{}"), "c", "", true).String(), "");
  std::vector<uint8_t> corrupt = BsonBytes(R"({"a":"xyz"})");
  corrupt[4] = 0x77;  // no such type
  EXPECT_EQ(BsonStringer({}, corrupt, "c", "", true).String(), "");
  corrupt.resize(3);
  EXPECT_EQ(BsonStringer({}, corrupt, "c", "", true).String(), "");
}

TEST(BsonStringerTest, KeepsItsOwnCopy) {
  auto doc = std::make_unique<Doc>(R"({"find":"c","filter":{"a":"b"}})");
  const BsonStringer s(doc->elements(), {}, "", "", false);
  doc.reset();
  EXPECT_EQ(s.String(), R"(c.find({"filter":[{"a":"b"}]}))");
}

// A stringer given back is reused by the next Make on the thread: it renders
// the new request alone, nothing of the one it held before.
TEST(BsonStringerTest, ReusedStringerHoldsOnlyItsNewRequest) {
  const Doc old(R"({"find":"a much longer collection name","$query":{"x":1}})");
  std::unique_ptr<BsonStringer> s = BsonStringer::Make(
      old.elements(), BsonBytes(R"({"old":"bytes and more bytes"})"),
      "a much longer collection name", "$query", true, BsonStringer::Bytes::kChecked);
  const BsonStringer* const kept = s.get();
  BsonStringer::Recycle(std::move(s));

  const std::vector<uint8_t> bytes = BsonBytes(R"({"count":"c","query":{"a":"b"}})");
  s = BsonStringer::Make({}, bytes, "", "", false, BsonStringer::Bytes::kAsCaptured);
  EXPECT_EQ(s.get(), kept);
  const BsonStringer fresh({}, bytes, "", "", false);
  EXPECT_EQ(s->String(), fresh.String());
  EXPECT_EQ(s->Raw(), bytes);
}

// How each kind of value is written (OP_QUERY form: find(...) over {"v": value}).
TEST(BsonStringerTest, ValueForms) {
  const struct {
    const char* value;  // extended JSON accepted by the test's reader
    const char* text;   // how the renderer writes it
  } cases[] = {
      {R"(7)", "7"},
      {R"({"$numberLong":"-9007199254740993"})", R"({"$numberLong":"-9007199254740993"})"},
      {R"(1.5)", "1.5"},
      {R"({"$numberDouble":"1.0"})", "1"},
      {R"({"$numberDouble":"0.1"})", "0.1"},
      {R"({"$numberDouble":"1e21"})", "1e+21"},
      {R"({"$numberDouble":"123456789012345680000"})", "123456789012345680000"},
      {R"({"$numberDouble":"1e-7"})", "1e-7"},
      {R"({"$numberDouble":"0.000001"})", "0.000001"},
      {R"({"$numberDouble":"-1.5e300"})", "-1.5e+300"},
      {R"({"$numberDouble":"-0.0"})", "-0"},
      {R"({"$numberDouble":"123.456"})", "123.456"},
      {R"({"$numberDouble":"-0.00012"})", "-0.00012"},
      {R"({"$numberDouble":"1e20"})", "100000000000000000000"},
      {R"({"$numberDouble":"5e-324"})", "5e-324"},
      {R"({"$numberDouble":"1.7976931348623157e308"})", "1.7976931348623157e+308"},
      {R"({"$numberDouble":"NaN"})", R"({"$numberDouble":"NaN"})"},
      {R"({"$numberDouble":"-Infinity"})", R"({"$numberDouble":"-Infinity"})"},
      {R"(true)", "true"},
      {R"(null)", "null"},
      {R"("a\"b\\c\n\t\u0001é")", R"("a\"b\\c\n\t\u0001é")"},
      {R"({"$oid":"5f3a9c0d1e2f3a4b5c6d7e8f"})", R"({"$oid":"5f3a9c0d1e2f3a4b5c6d7e8f"})"},
      {R"({"$date":{"$numberLong":"1700000000000"}})",
       R"({"$date":{"$numberLong":"1700000000000"}})"},
      {R"({"$binary":{"base64":"AAECAw==","subType":"00"}})",
       R"({"$binary":"AAECAw==","$type":"00"})"},
      {R"({"$binary":{"base64":"c//SZESzTGmQ6OfR38A11A==","subType":"04"}})",
       R"({"$binary":"c//SZESzTGmQ6OfR38A11A==","$type":"04"})"},
      {R"({"$binary":{"base64":"","subType":"80"}})", R"({"$binary":"","$type":"80"})"},
      {R"({"$regularExpression":{"pattern":"^a\"","options":"ix"}})",
       R"({"$regex":"^a\"","$options":"ix"})"},
      {R"({"$timestamp":{"t":4294967295,"i":1}})", R"({"$timestamp":{"t":4294967295,"i":1}})"},
      {R"({"$minKey":1})", R"({"$minKey":1})"},
      {R"({"$maxKey":1})", R"({"$maxKey":1})"},
      {R"({"$undefined":true})", R"({"$undefined":true})"},
      {R"({"$numberDecimal":"1.50"})", R"({"$numberDecimal":"1.50"})"},
      {R"x({"$code":"f()"})x", R"x({"$code":"f()"})x"},
      {R"x({"$code":"f()","$scope":{"x":{"y":1}}})x",
       R"x({"$code":"f()","$scope":[{"x":[{"y":1}]}]})x"},
      {R"({"$symbol":"s"})", R"({"$symbol":"s"})"},
      {R"({"$dbPointer":{"$ref":"c","$id":{"$oid":"5f3a9c0d1e2f3a4b5c6d7e8f"}}})",
       R"({"$dbPointer":{"$ref":"c","$id":{"$oid":"5f3a9c0d1e2f3a4b5c6d7e8f"}}})"},
      {R"({})", "[]"},
      {R"([])", "[]"},
      {R"([1,[{"a":{"b":[]}}],"x"])", R"([1,[[{"a":[{"b":[]}]}]],"x"])"},
  };
  for (const auto& c : cases) {
    Doc doc(std::string(R"({"v":)") + c.value + "}");
    EXPECT_EQ(BsonStringer(doc.elements(), {}, "", "", true).String(),
              std::string(R"(find({"v":)") + c.text + "})")
        << c.value;
  }
}

TEST(BsonStringerTest, StringsAreAlwaysValidJson) {
  bson_t* b = bson_new();
  const char bad[] =
      "a\xe9z\xed\xa0\x80\xf0\x9f\x98\x80q";  // lone byte, surrogate, then valid U+1F600
  bson_append_utf8(b, "k\x01", 2, bad, sizeof bad - 1);
  const uint8_t* data = bson_get_data(b);
  const std::vector<uint8_t> bytes(data, data + b->len);
  bson_destroy(b);
  EXPECT_EQ(BsonStringer({}, bytes, "", "", true).String(),
            "find({\"k\\u0001\":\"a\\ufffdz\\ufffd\\ufffd\\ufffd\xf0\x9f\x98\x80q\"})");
}

}  // namespace
}  // namespace nb::digest
