// The command parser's results for request shapes seen before. The same few
// command shapes repeat thousands of times a second with different values;
// the parser's digest text, verb and collection depend only on what a shape
// key holds, so a shape seen before is found again instead of parsed again.
//
// The key material is everything the parser reads of a document it may keep
// results for: the settings it reads (sort and strip levels, longest digest,
// collapsible prefixes), whether the document is a filter, the verb element
// whole (the collection is its value), and the type and name of every other
// element, nested ones included (where the parser sorts the fields, of the
// first element of each top-level name only: it reads no other; the parser
// passes those). The parser keeps results only for documents
// whose other values it does not read: no argument or collection extractor,
// no comment (see ParseBSON). Entries are found by comparing the whole key
// material, never a hash alone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "digest/bson_doc.h"
#include "digest/parse_bson.h"
#include "digest/process_settings.h"

namespace nb::digest {

// Writes the key material of `elements` into `key` (cleared first): false
// when the document holds a kind of element the shape walk does not know, or
// when the key would be longer than kMaxShapeKey (the many documents of a
// large insert): such a document is parsed every time.
inline constexpr size_t kMaxShapeKey = 4096;
bool ShapeKey(std::span<const Element> elements, bool find, const DecodeSettings& settings,
              std::string& key);

// The results of one parse: the digest text and what the parser returned.
struct ShapeResult {
  std::string text;
  ParsedCommand parsed;
};

// A bounded map from key material to results. When an entry would take it
// past kMaxEntries entries or kMaxBytes bytes (keys, texts and strings, plus
// a fixed allowance per entry), it is emptied first: shapes are few, so it
// refills with those in use.
class ShapeCache {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kMaxBytes = 1 << 20;

  [[nodiscard]] const ShapeResult* Find(std::string_view key) const;
  void Insert(std::string_view key, const std::string& text, const ParsedCommand& parsed);
  [[nodiscard]] size_t Entries() const { return map_.size(); }
  [[nodiscard]] size_t Bytes() const { return bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ShapeResult, Hash, std::equal_to<>> map_;
  size_t bytes_ = 0;
};

}  // namespace nb::digest
