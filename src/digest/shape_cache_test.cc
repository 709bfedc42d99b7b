#include "digest/shape_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "digest/bson_testing.h"
#include "digest/digest_id.h"
#include "digest/testing_process_settings.h"

namespace nb::digest {
namespace {

using testing::Doc;

struct Parsed {
  std::string text;
  ParsedCommand r;
};

void ExpectSame(const Parsed& got, const Parsed& want, std::string_view what) {
  EXPECT_EQ(got.text, want.text) << what;
  EXPECT_EQ(got.r.method, want.r.method) << what;
  EXPECT_EQ(got.r.collection, want.r.collection) << what;
  EXPECT_EQ(got.r.args, want.r.args) << what;
  EXPECT_EQ(got.r.wrapped, want.r.wrapped) << what;
  EXPECT_EQ(got.r.tags, want.r.tags) << what;
  EXPECT_EQ(got.r.truncated, want.r.truncated) << what;
}

Parsed ParseHere(const Doc& doc, bool find) {
  Parsed p;
  ParseBSON(doc.elements(), p.text, find, p.r);
  return p;
}

// On a new thread, whose cache has seen nothing.
Parsed ParseFresh(const Doc& doc, bool find) {
  Parsed p;
  std::thread([&] { p = ParseHere(doc, find); }).join();
  return p;
}

std::string Key(const Doc& doc, bool find) {
  std::array<char, kMaxShapeKey> key;
  const size_t n = ShapeKey(doc.elements(), find, Settings(), key);
  EXPECT_NE(n, 0u);
  return std::string(key.data(), n);
}

// Documents that differ only where the digest looks must not share a key, and
// the second parsed after the first must give what it gives on its own.
TEST(ShapeCacheTest, ShapesTheDigestTellsApartHaveTheirOwnEntries) {
  const struct {
    const char* a;
    const char* b;
    bool find;
  } pairs[] = {
      // the collection is the verb's value
      {R"({"find":"orders","filter":{"a":1}})", R"({"find":"carts","filter":{"a":1}})", false},
      // a number in place of the collection
      {R"({"aggregate":1,"pipeline":[]})", R"({"aggregate":"c","pipeline":[]})", false},
      // a value against a document, a document against an array
      {R"({"find":"o","filter":{"a":1}})", R"({"find":"o","filter":{"a":{"b":1}}})", false},
      {R"({"find":"o","filter":{"a":{"b":1}}})", R"({"find":"o","filter":{"a":[{"b":1}]}})", false},
      // an array's documents are rendered up to its first other item
      {R"({"find":"o","filter":{"a":{"$in":[{"x":1},2]}}})",
       R"({"find":"o","filter":{"a":{"$in":[{"x":1},{"y":2}]}}})", false},
      {R"({"find":"o","filter":{"a":{"$in":[{"x":1}]}}})",
       R"({"find":"o","filter":{"a":{"$in":[{"y":1}]}}})", false},
      // names, nesting depth, one more field
      {R"({"find":"o","filter":{"a":1}})", R"({"find":"o","filter":{"b":1}})", false},
      {R"({"find":"o","filter":{"a":{"b":{}}}})", R"({"find":"o","filter":{"a":{"b":1}}})", false},
      {R"({"find":"o","filter":{"a":1}})", R"({"find":"o","filter":{"a":1,"b":2}})", false},
      // a filter against a command of the same bytes
      {R"({"find":"o","a":1})", R"({"find":"o","a":1})", true},
      // the command wrapped in {$query: ...}
      {R"({"$query":{"find":"a"}})", R"({"$query":{"find":"b"}})", false},
      // a field named like a session field, which the parser skips whole, but not one
      {R"({"find":"o","lsid2":{"x":1}})", R"({"find":"o","lsid2":1})", false},
  };
  for (const auto& p : pairs) {
    const Doc a(p.a);
    const Doc b(p.b);
    const std::string what = std::string(p.a) + " then " + p.b;
    const bool a_find = false;
    EXPECT_NE(Key(a, a_find), Key(b, p.find)) << what;
    (void)ParseHere(a, a_find);
    ExpectSame(ParseHere(b, p.find), ParseFresh(b, p.find), what);
  }
}

// A key fills the buffer up to its last byte; a shape one byte longer makes
// none, and such a document is parsed as it would be without the cache.
TEST(ShapeCacheTest, KeysUpToTheLongestAreMade) {
  // As a filter at the default settings: 11 bytes of settings, then 1 + name
  // + 1 bytes for each field.
  auto filter = [](size_t last_name) {
    std::string json = "{";
    for (int i = 0; i < 510; ++i) json += "\"a" + std::to_string(100000 + i).substr(1) + "\":1,";
    return json + "\"" + std::string(last_name, 'z') + "\":1}";
  };
  const Doc fits(filter(3));
  const Doc over(filter(4));
  std::array<char, kMaxShapeKey> key;
  EXPECT_EQ(ShapeKey(fits.elements(), true, Settings(), key), kMaxShapeKey);
  EXPECT_EQ(ShapeKey(over.elements(), true, Settings(), key), 0u);
  ExpectSame(ParseHere(over, true), ParseFresh(over, true), "over");
  ExpectSame(ParseHere(over, true), ParseFresh(over, true), "over, again");
}

// The settings the parser reads are part of the key: a document parsed again
// after one changed is digested under the new value.
TEST(ShapeCacheTest, SettingsArePartOfTheKey) {
  const Doc doc(R"({"find":"orders_2024","filter":{"b":1,"a":{"x":1}},"limit":1})");
  DecodeSettings prefixes;
  (void)prefixes.SetCollapsiblePrefixes({"orders_"});
  const DecodeSettings changes[] = {
      {.levels = {kSortNone, kStripAggressive}},
      {.levels = {kSortNone, kStripNone}},
      {.max_digest_length = 12},
      prefixes,
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    (void)ParseHere(doc, false);
    const std::string before = Key(doc, false);
    const testing::ScopedProcessSettings changed(changes[i]);
    EXPECT_NE(Key(doc, false), before) << "change " << i;
    ExpectSame(ParseHere(doc, false), ParseFresh(doc, false), "change " + std::to_string(i));
  }
}

// Values the parser reads beyond the verb (comments, extracted arguments)
// keep a document out of the cache.
TEST(ShapeCacheTest, DocumentsWhoseValuesAreReadAreParsedEachTime) {
  const struct {
    const char* a;
    const char* b;
  } pairs[] = {
      {R"({"find":"o","comment":"app=a"})", R"({"find":"o","comment":"app=b"})"},
      {R"({"find":"o","$comment":{"app":"a"}})", R"({"find":"o","$comment":{"app":"b"}})"},
      {R"({"killCursors":"c","cursors":[1]})", R"({"killCursors":"c","cursors":[2]})"},
  };
  for (const auto& p : pairs) {
    const Doc a(p.a);
    const Doc b(p.b);
    (void)ParseHere(a, false);
    ExpectSame(ParseHere(b, false), ParseFresh(b, false), std::string(p.a) + " then " + p.b);
  }
}

// getMore's value is a cursor id, another in each request: its key holds the
// collection its extractor takes instead, and the fields it leaves. Each
// second document, parsed after the first, gives what it gives on its own.
TEST(ShapeCacheTest, GetMoreIsKeyedByTheCollectionItTakes) {
  const struct {
    const char* a;
    const char* b;
  } pairs[] = {
      {R"({"getMore":1,"collection":"x","batchSize":2})",
       R"({"getMore":2,"collection":"y","batchSize":2})"},
      {R"({"getMore":1,"collection":"x"})",
       R"({"getMore":{"$numberLong":"99"},"collection":"x","batchSize":5})"},
      // the first string named "collection" is taken; any other is a field
      {R"({"getMore":1,"collection":5,"collection":"x"})",
       R"({"getMore":1,"collection":"x","collection":"y"})"},
      {R"({"getMore":1,"collection":"x","collection":"y"})",
       R"({"getMore":1,"collection":"x","lsid":{"id":1},"collection":{"a":1}})"},
      // as the parser trims it
      {R"({"getMore":1,"collection":" x "})", R"({"getMore":3,"collection":"x"})"},
      {R"({"getMore":1})", R"({"getMore":1,"collection":"x"})"},
      // a cursor id sent as a string, as if it were a collection
      {R"({"getMore":"c","collection":"x"})", R"({"getMore":"c","collection":"y"})"},
      {R"({"$query":{"getMore":1,"collection":"x"}})",
       R"({"$query":{"getMore":1,"collection":"y"}})"},
  };
  for (const auto& p : pairs) {
    const Doc a(p.a);
    const Doc b(p.b);
    std::thread([&] {
      (void)ParseHere(a, false);
      ExpectSame(ParseHere(b, false), ParseFresh(b, false), std::string(p.a) + " then " + p.b);
    }).join();
  }
}

// Where fields are sorted, a name repeated at the top level (the documents of
// an insert's sequence, listed together) counts once, by its first element,
// in the key as in the digest; unsorted, every element counts.
TEST(ShapeCacheTest, RepeatedNamesCountAsTheDigestCountsThem) {
  const struct {
    const char* a;
    const char* b;
    bool find;
  } pairs[] = {
      {R"({"insert":"c","x":1,"x":{"y":1}})", R"({"insert":"c","x":{"y":1}})", false},
      {R"({"x":1,"x":{"y":1}})", R"({"x":{"y":1}})", true},
      {R"({"count":"c","x":1,"x":1})", R"({"count":"c","x":1})", false},
  };
  for (const auto& p : pairs) {
    const Doc a(p.a);
    const Doc b(p.b);
    (void)ParseHere(a, p.find);
    ExpectSame(ParseHere(b, p.find), ParseFresh(b, p.find), std::string(p.a) + " then " + p.b);
  }
}

ParsedCommand Found(const char* method) {
  ParsedCommand parsed;
  parsed.method = method;
  return parsed;
}

TEST(ShapeCacheBound, StaysWithinItsEntriesAndBytes) {
  ShapeCache cache;
  const std::string text(100, 't');
  for (size_t i = 0; i < 3 * ShapeCache::kMaxEntries; ++i) {
    const std::string key = "key" + std::to_string(i);
    cache.Insert(key, ShapeKeyHash(key), text, Found("find"));
    ASSERT_LE(cache.Entries(), ShapeCache::kMaxEntries);
    ASSERT_LE(cache.Bytes(), ShapeCache::kMaxBytes);
  }
  const std::string last = "key" + std::to_string(3 * ShapeCache::kMaxEntries - 1);
  ASSERT_TRUE(cache.Find(last, ShapeKeyHash(last)).has_value());
  EXPECT_EQ(cache.Find(last, ShapeKeyHash(last))->text, text);
  EXPECT_EQ(cache.Find(last, ShapeKeyHash(last))->method, "find");
  EXPECT_FALSE(cache.Find("key0", ShapeKeyHash("key0")).has_value());
  // an entry larger than the whole bound is not kept
  const std::string huge(ShapeCache::kMaxBytes, 'h');
  cache.Insert("huge", ShapeKeyHash("huge"), huge, Found("find"));
  EXPECT_FALSE(cache.Find("huge", ShapeKeyHash("huge")).has_value());
  EXPECT_LE(cache.Bytes(), ShapeCache::kMaxBytes);
}

// A shape in use stays while ever new shapes pass through; shapes seen once
// leave, oldest first.
TEST(ShapeCacheBound, ShapesInUseStay) {
  ShapeCache cache;
  const std::string text(100, 't');
  cache.Insert("hot", ShapeKeyHash("hot"), text, Found("find"));
  for (size_t i = 0; i < 3 * ShapeCache::kMaxEntries; ++i) {
    const std::string key = "cold" + std::to_string(i);
    cache.Insert(key, ShapeKeyHash(key), text, Found("find"));
    ASSERT_TRUE(cache.Find("hot", ShapeKeyHash("hot")).has_value()) << i;
  }
  EXPECT_FALSE(cache.Find("cold0", ShapeKeyHash("cold0")).has_value());
}

// Entries are told apart by their whole key, never by a hash alone, and stay
// reachable as others sharing their hashes leave.
TEST(ShapeCacheBound, KeysOfOneHashAreToldApart) {
  ShapeCache cache;
  const size_t n = 2 * ShapeCache::kMaxEntries;
  for (size_t i = 0; i < n; ++i) {
    const std::string key = "key" + std::to_string(i);
    cache.Insert(key, i % 7, key, Found("find"));
  }
  // a large entry makes many leave at once
  cache.Insert("large", 100, std::string(50000, 'l'), Found("find"));
  ASSERT_TRUE(cache.Find("large", 100).has_value());
  // every entry kept is found, each with its own results
  size_t found = 1;
  for (size_t i = 0; i < n; ++i) {
    const std::string key = "key" + std::to_string(i);
    if (const std::optional<ShapeHit> hit = cache.Find(key, i % 7)) {
      EXPECT_EQ(hit->text, key);
      ++found;
    }
  }
  EXPECT_EQ(found, cache.Entries());
  EXPECT_GT(found, 1000u);
  EXPECT_FALSE(cache.Find("key" + std::to_string(n - 1), (n - 1) % 7 + 1).has_value());
}

// The identifier of a text is hashed once, when its entry is added, and a
// text found again gives it back. Parsed, a shape seen before gives the same
// identifier as a fresh parse, and a text changed after the parse (given a
// prefix, cut) still has its own.
TEST(ShapeCacheBound, ACachedShapeGivesItsTextsIdentifier) {
  // On a new thread nothing is remembered: the text is hashed.
  auto hashed = [](const std::string& text) {
    uint64_t id = 0;
    std::thread([&] { id = DigestID(text); }).join();
    return id;
  };
  ShapeCache cache;
  const std::string text = "orders.find(filter:{status:?})";
  EXPECT_EQ(cache.Insert("k", ShapeKeyHash("k"), text, Found("find")), hashed(text));
  const std::optional<ShapeHit> hit = cache.Find("k", ShapeKeyHash("k"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, hashed(text));

  const Doc doc(R"({"find":"orders","filter":{"status":"A"},"$db":"shop"})");
  const Parsed fresh = ParseFresh(doc, false);
  std::thread([&] {
    for (const char* pass : {"added", "found again"}) {
      const Parsed p = ParseHere(doc, false);
      ASSERT_EQ(p.text, fresh.text) << pass;
      EXPECT_EQ(DigestID(p.text), hashed(fresh.text)) << pass;
      const std::string prefixed = "shop." + p.text;
      const std::string cut = p.text.substr(0, p.text.size() - 1);
      EXPECT_EQ(DigestID(prefixed), hashed(prefixed)) << pass;
      EXPECT_EQ(DigestID(cut), hashed(cut)) << pass;
    }
  }).join();
}

// Results that hold values the key does not (tags, an argument) are not kept.
TEST(ShapeCacheBound, ResultsWithValuesAreNotKept) {
  ShapeCache cache;
  ParsedCommand tagged = Found("find");
  tagged.tags.push_back(Tag{"a", "b"});
  ParsedCommand with_args = Found("killcursors");
  with_args.args = "1,2";
  EXPECT_FALSE(cache.Insert("t", ShapeKeyHash("t"), "text", tagged));
  EXPECT_FALSE(cache.Insert("a", ShapeKeyHash("a"), "text", with_args));
  EXPECT_EQ(cache.Entries(), 0u);
}

}  // namespace
}  // namespace nb::digest
