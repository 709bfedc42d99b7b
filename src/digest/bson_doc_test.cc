#include "digest/bson_doc.h"

#include <gtest/gtest.h>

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
  for (size_t cut = 0; cut < n; ++cut) {
    Document none;
    EXPECT_FALSE(AppendDocument(base::ByteView(whole).first(cut), none).ok()) << cut;
    EXPECT_TRUE(none.empty());
  }
}

TEST(BsonDocTest, NestingDepthIsBounded) {
  Document doc;
  EXPECT_TRUE(AppendDocument(nested(kMaxBsonDepth - 1), doc).ok());
  EXPECT_FALSE(AppendDocument(nested(kMaxBsonDepth), doc).ok());
  EXPECT_FALSE(AppendDocument(nested(100000), doc).ok());
  // The depth walk is skipped for documents too small to be too deep.
  EXPECT_TRUE(AppendDocument(nested(kMaxBsonDepth - 1, true), doc).ok());
  EXPECT_FALSE(AppendDocument(nested(kMaxBsonDepth, true), doc).ok());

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
