#include "digest/bson_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "digest/bson_testing.h"

namespace nb::digest {
namespace {

using testing::BsonBytes;
using testing::Doc;

// {"a": {"a": ... {"x": 1} ...}} with `depth` nested documents; `smallest`
// makes the fewest bytes for that depth: {"": {"": ... {} ...}}.
std::vector<uint8_t> nested(int depth, bool smallest = false) {
  std::vector<uint8_t> doc = BsonBytes(smallest ? "{}" : R"({"x":1})");
  for (int i = 0; i < depth; ++i) {
    std::vector<uint8_t> outer(4);
    outer.push_back(BSON_TYPE_DOCUMENT);
    if (!smallest) outer.push_back('a');
    outer.push_back(0);
    outer.insert(outer.end(), doc.begin(), doc.end());
    outer.push_back(0);
    base::StoreLE32(outer.data(), static_cast<uint32_t>(outer.size()));
    doc.swap(outer);
  }
  return doc;
}

TEST(BsonDocTest, LengthIsCheckedAndTrailingBytesAreLeftAlone) {
  std::vector<uint8_t> bytes = BsonBytes(R"({"a":"x","b":[1,2]})");
  const size_t n = bytes.size();
  bytes.push_back(0xEE);  // the next section of a message
  Document doc;
  base::Result<size_t> read = AppendDocument(bytes, doc);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, n);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].Name(), "a");
  EXPECT_EQ(doc[0].String(), "x");
  EXPECT_EQ(doc[1].Name(), "b");
  EXPECT_TRUE(doc[1].IsArray());
  EXPECT_EQ(doc[1].String(), "");

  const std::vector<uint8_t> whole(bytes.begin(), bytes.begin() + static_cast<long>(n));
  for (Check check : {Check::kFull, Check::kStructure}) {
    for (size_t cut = 0; cut < n; ++cut) {
      Document none;
      EXPECT_FALSE(AppendDocument(base::ByteView(whole).first(cut), none, check).ok()) << cut;
      EXPECT_TRUE(none.empty());
    }
  }
}

TEST(BsonDocTest, NestingDepthIsBounded) {
  Document doc;
  const std::vector<uint8_t> very_deep = nested(100000);
  for (Check check : {Check::kFull, Check::kStructure}) {
    EXPECT_TRUE(AppendDocument(nested(kMaxBsonDepth - 1), doc, check).ok());
    EXPECT_FALSE(AppendDocument(nested(kMaxBsonDepth), doc, check).ok());
    EXPECT_FALSE(AppendDocument(very_deep, doc, check).ok());
    // The depth walk is skipped for documents too small to be too deep.
    EXPECT_TRUE(AppendDocument(nested(kMaxBsonDepth - 1, true), doc, check).ok());
    EXPECT_FALSE(AppendDocument(nested(kMaxBsonDepth, true), doc, check).ok());
  }

  // Scopes of code-with-scope count as nesting too.
  bson_t* inner = bson_new();
  BSON_APPEND_INT32(inner, "x", 1);
  for (int i = 0; i < kMaxBsonDepth + 5; ++i) {
    bson_t* outer = bson_new();
    BSON_APPEND_CODE_WITH_SCOPE(outer, "f", "g()", inner);
    bson_destroy(inner);
    inner = outer;
  }
  const std::vector<uint8_t> deep(bson_get_data(inner), bson_get_data(inner) + inner->len);
  bson_destroy(inner);
  EXPECT_FALSE(AppendDocument(deep, doc).ok());
  EXPECT_FALSE(AppendDocument(deep, doc, Check::kStructure).ok());
}

// The library's own validation, which the full check must agree with.
bool libraryAccepts(const std::vector<uint8_t>& bytes) {
  bson_t doc;
  size_t err_offset = 0;
  return bson_init_static(&doc, bytes.data(), bytes.size()) &&
         bson_validate(&doc, BSON_VALIDATE_NONE, &err_offset);
}

// Every document here, and every copy of it with one byte replaced by one of
// a few values (lengths, type codes, terminators, key and string bytes, bytes
// that are not UTF-8), gets the library's verdict from the full check; the
// structure check gives the same verdict whenever no byte is above 0x7f, so
// that no UTF-8 check can fail.
TEST(BsonDocTest, ChecksAgreeWithTheLibrarysValidation) {
  const std::vector<std::vector<uint8_t>> seeds = {
      BsonBytes(R"({"cursor":{"id":{"$numberLong":"7"},"ns":"db.c","firstBatch":[{"_id":1,)"
                R"("s":"A","d":{"$date":{"$numberLong":"100"}}},{"x":null}]},"ok":2.0})"),
      BsonBytes(R"({"ok":0,"errmsg":"bad","code":2,"b":{"$binary":{"base64":"AAEC",)"
                R"("subType":"02"}},"r":{"$regularExpression":{"pattern":"a","options":"i"}}})"),
      BsonBytes(R"({"o":{"$oid":"0102030405060708090a0b0c"},"t":true,"m":{"$maxKey":1},)"
                R"("n":{"$numberDecimal":"1.5"},"ts":{"$timestamp":{"t":1,"i":2}},"c":{"$code":"f"}})"),
      // The library's validation stops looking at a container after a
      // code-with-scope whose scope is sound; the structure check does not,
      // so for it one comes last.
      BsonBytes(R"({"p":{"$dbPointer":{"$ref":"c","$id":{"$oid":"0102030405060708090a0b0c"}}},)"
                R"("y":{"$symbol":"s"},)"
                R"j("f":{"$code":"g()","$scope":{"x":1,"y":[1,"z"]}}})j"),
  };
  const uint8_t values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x0d, 0x0e,
                            0x0f, 0x10, 0x13, 0x14, 0x7f, 'a',  0x80, 0xc3, 0xe2, 0xff};
  for (const std::vector<uint8_t>& seed : seeds) {
    ASSERT_TRUE(std::all_of(seed.begin(), seed.end(), [](uint8_t c) { return c < 0x80; }));
    for (size_t at = 0; at < seed.size(); ++at) {
      for (uint8_t v : values) {
        std::vector<uint8_t> bytes = seed;
        bytes[at] = v;
        const bool library = libraryAccepts(bytes);
        Document full;
        ASSERT_EQ(AppendDocument(bytes, full).ok(), library) << "byte " << at << " = " << int{v};
        if (v >= 0x80) continue;
        Document structure;
        ASSERT_EQ(AppendDocument(bytes, structure, Check::kStructure).ok(), library)
            << "byte " << at << " = " << int{v};
        ASSERT_EQ(full.size(), structure.size()) << "byte " << at << " = " << int{v};
      }
    }
  }

  // What only the full check refuses: a key that is not UTF-8.
  std::vector<uint8_t> bad_key = BsonBytes(R"({"ok":1,"batch":[{"k":1}]})");
  *std::find(bad_key.rbegin(), bad_key.rend(), 'k') = 0xff;  // the key inside the batch
  Document doc;
  EXPECT_FALSE(AppendDocument(bad_key, doc).ok());
  EXPECT_TRUE(AppendDocument(bad_key, doc, Check::kStructure).ok());
}

// Names and texts are read several bytes at a time where the document has
// room for it and byte by byte near its end. A name and a text of each length,
// last in a buffer that ends with the document or followed by bytes above
// ASCII in the next value, are read whole; with a byte above ASCII anywhere
// in either, the full check gives the library's verdict (which refuses it in
// a name).
TEST(BsonDocTest, NamesAndTextsOfEveryLengthUpToTheDocumentsEnd) {
  for (size_t len = 0; len <= 20; ++len) {
    for (bool nested : {false, true}) {
      for (bool last : {false, true}) {
        const std::string name(len, 'n');
        const std::string text(len, 't');
        // {name: text, "i": int32 with every byte 0x80} or {"d": {...}}
        std::string element = "\x02" + name + '\0';
        element += std::string{static_cast<char>(len + 1), 0, 0, 0} + text + '\0';
        std::string elements = element;
        if (!last) elements += std::string{0x10, 'i', 0, '\x80', '\x80', '\x80', '\x80'};
        std::string whole(4, '\0');
        if (nested) whole += std::string{0x03, 'd', 0} + std::string(4, '\0');
        whole += elements + std::string(nested ? 2 : 1, '\0');
        std::vector<uint8_t> bytes(whole.begin(), whole.end());
        base::StoreLE32(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (nested) base::StoreLE32(bytes.data() + 7, static_cast<uint32_t>(elements.size() + 5));

        const std::string at =
            std::to_string(len) + " bytes" + (nested ? ", nested" : "") + (last ? ", last" : "");
        Document doc;
        ASSERT_TRUE(AppendDocument(bytes, doc).ok()) << at;
        ASSERT_EQ(doc.size(), nested || last ? 1u : 2u) << at;
        if (nested) AppendChildren(doc[0], doc);
        const Element& e = doc[nested ? 1 : 0];
        EXPECT_EQ(e.Name(), name) << at;
        EXPECT_EQ(e.String(), text) << at;
        EXPECT_EQ(e.Raw().size(), element.size()) << at;

        const size_t name_at = nested ? 12 : 5;
        const size_t text_at = name_at + len + 5;
        for (size_t i = 0; i < 2 * len; ++i) {
          std::vector<uint8_t> high = bytes;
          high[i < len ? name_at + i : text_at + i - len] = 0xc3;  // a lead byte alone
          Document none;
          EXPECT_EQ(AppendDocument(high, none).ok(), i >= len && libraryAccepts(high))
              << at << ", byte " << i;
          EXPECT_TRUE(AppendDocument(high, none, Check::kStructure).ok()) << at << ", byte " << i;
        }
      }
    }
  }
}

// The names are looked for at the top level only, and any document whose top
// level the walk is not sure of may have them.
TEST(BsonDocTest, TopLevelNamesAreLookedForWithoutListing) {
  constexpr std::string_view kNames[] = {"code", "errmsg"};
  std::vector<uint8_t> unknown_type = BsonBytes(R"({"ok":1,"x":1})");
  unknown_type[unknown_type.size() - 8] = 0x55;  // the type of "x"
  std::vector<uint8_t> early_end = BsonBytes(R"({"ok":1,"x":1})");
  early_end[4] = 0;  // a terminator where "ok" starts
  const struct {
    std::vector<uint8_t> doc;
    bool may;
  } cases[] = {
      {BsonBytes(R"({"ok":1,"cursor":{"firstBatch":[{"code":1}],"errmsg":"x"}})"), false},
      {BsonBytes(R"({"ok":0,"errmsg":"bad"})"), true},
      {BsonBytes(R"({"code":2})"), true},
      {BsonBytes(R"({"cod":2,"errmsgs":"x","Code":1})"), false},
      {BsonBytes("{}"), false},
      {unknown_type, true},
      {early_end, true},
      {{5, 0, 0, 0}, true},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayHaveTopLevelName(c.doc, kNames), c.may) << ::testing::PrintToString(c.doc);
  }
}

TEST(BsonDocTest, ChildrenAndOwnedCopies) {
  Doc a(R"({"insert":"c","docs":[{"x":1},{"y":2}]})");
  Doc b(R"({"z":{"w":true}})");
  Document merged = a.elements();
  merged.insert(merged.end(), b.elements().begin(), b.elements().end());

  Document items;
  AppendChildren(merged[1], items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Name(), "1");
  EXPECT_TRUE(items[1].IsDocument());
  AppendChildren(merged[0], items);  // not a container: nothing
  EXPECT_EQ(items.size(), 2u);

  const Doc copy(EncodeDocument(merged));
  ASSERT_EQ(copy.elements().size(), 3u);
  EXPECT_EQ(copy.elements()[0].String(), "c");
  EXPECT_EQ(copy.elements()[2].Name(), "z");
  EXPECT_EQ(EncodeDocument(a.elements()), a.bytes());
  EXPECT_EQ(EncodeDocument({}), BsonBytes("{}"));
  // Elements of two documents, and in an order other than their documents'.
  EXPECT_EQ(EncodeDocument(merged),
            BsonBytes(R"({"insert":"c","docs":[{"x":1},{"y":2}],"z":{"w":true}})"));
  const Document shuffled = {merged[1], merged[2], merged[0]};
  EXPECT_EQ(EncodeDocument(shuffled),
            BsonBytes(R"({"docs":[{"x":1},{"y":2}],"z":{"w":true},"insert":"c"})"));

  // Arrays are copied as they came, even with names other than 0, 1, ...
  Doc odd(R"({"arr":{"x":1,"y":2}})");
  std::vector<uint8_t> bytes = odd.bytes();
  bytes[4] = BSON_TYPE_ARRAY;
  const Doc array(bytes);
  const Doc array_copy(EncodeDocument(array.elements()));
  EXPECT_EQ(array_copy.bytes(), bytes);
}

TEST(BsonDocTest, TypeNames) {
  EXPECT_EQ(BsonTypeName(BSON_TYPE_DOUBLE), "float64");
  EXPECT_EQ(BsonTypeName(BSON_TYPE_INT64), "int64");
  EXPECT_EQ(BsonTypeName(BSON_TYPE_UTF8), "string");
  EXPECT_EQ(BsonTypeName(BSON_TYPE_NULL), "null");
}

}  // namespace
}  // namespace nb::digest
