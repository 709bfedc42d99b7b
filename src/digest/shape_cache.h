// The command parser's results for request shapes seen before. The same few
// command shapes repeat thousands of times a second with different values;
// the parser's digest text, verb and collection depend only on what a shape
// key holds, so a shape seen before is found again instead of parsed again.
//
// The key material is everything the parser reads of a document it may keep
// results for: the settings it reads (sort and strip levels, longest digest,
// collapsible prefixes), whether the document is a filter, the verb element
// whole (the collection is its value; for getMore, whose value is a cursor id,
// the verb's name and the collection its extractor takes instead), and the type
// and name of every other element it reads, nested ones included: the parser
// passes no top-level field it skips whole (session and routing fields) and,
// where it sorts the fields, only the first element of each name. It keeps
// results only for documents whose other values it does not read: no argument
// extractor, no collection extractor but one whose collection the key holds,
// no comment (see ParseBSON). Entries are found by comparing the whole key
// material, never a hash alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/bson_doc.h"
#include "digest/parse_bson.h"
#include "digest/process_settings.h"

namespace nb::digest {

// Writes the key material of `elements` at the start of `key` and returns its
// length; 0 when the document holds a kind of element the shape walk does not
// know, or when the key would be longer than kMaxShapeKey (the many documents
// of a large insert): such a document is parsed every time. With
// `taken_collection`, the collection a verb's extractor took from the
// document, the key holds it and the verb's name in place of the verb element.
inline constexpr size_t kMaxShapeKey = 4096;
size_t ShapeKey(std::span<const Element> elements, bool find, const DecodeSettings& settings,
                std::span<char, kMaxShapeKey> key, const std::string* taken_collection = nullptr);

// A hash of key material, computed once per request: Find and Insert take it.
uint64_t ShapeKeyHash(std::string_view key);

// What an entry gives back: views into the cache, valid until the next Insert.
// An entry never holds tags or an argument: those are values the key does not
// hold, so results with them are not kept.
struct ShapeHit {
  std::string_view text;
  uint64_t id = 0;  // DigestID(text), computed when the entry was added
  std::string_view collection;
  std::string_view method;
  std::string_view wrapped;
  bool truncated = false;
};

// A bounded map from key material to results, within kMaxEntries entries and
// kMaxBytes bytes in all (its index, and each entry's block with the
// allocator's own header counted). When an entry would take it past either,
// older entries make room, oldest first, except that one found again since it
// was added or last passed over is passed over once more (a second chance):
// the shapes in use stay while those seen once leave.
class ShapeCache {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kMaxBytes = 1 << 20;

  ShapeCache();
  ~ShapeCache();
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // `hash` is ShapeKeyHash(key).
  [[nodiscard]] std::optional<ShapeHit> Find(std::string_view key, uint64_t hash);
  // Adds an entry, with the identifier of `text`, and returns that
  // identifier; nullopt when the results are not kept.
  std::optional<uint64_t> Insert(std::string_view key, uint64_t hash, std::string_view text,
                                 const ParsedCommand& parsed);
  [[nodiscard]] size_t Entries() const { return entries_; }
  [[nodiscard]] size_t Bytes() const { return bytes_; }

 private:
  struct Entry;
  [[nodiscard]] size_t mask() const { return slots_.size() - 1; }
  void evictOne();
  void unlink(const Entry* e);

  std::vector<Entry*> slots_;  // open addressing by hash; nullptr: empty
  Entry* oldest_ = nullptr;    // the entries in the order they were added
  Entry* newest_ = nullptr;
  size_t entries_ = 0;
  size_t bytes_ = 0;
};

}  // namespace nb::digest
