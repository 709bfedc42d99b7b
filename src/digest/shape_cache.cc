#include "digest/shape_cache.h"

#include "base/bytes.h"

namespace nb::digest {
namespace {

// What an entry costs besides its strings: the node, its hash and its slot.
constexpr size_t kEntryOverhead = 128;

void appendLE32(std::string& out, size_t v) {
  uint8_t b[4];
  base::StoreLE32(b, static_cast<uint32_t>(v));
  out.append(reinterpret_cast<const char*>(b), 4);
}

size_t entryBytes(std::string_view key, const std::string& text, const ParsedCommand& p) {
  return kEntryOverhead + key.size() + text.size() + p.collection.size() + p.method.size() +
         p.args.size() + p.wrapped.size();
}

}  // namespace

bool ShapeKey(std::span<const Element> elements, bool find, const DecodeSettings& settings,
              std::string& key) {
  key.clear();
  // Settings first, each of fixed length or length-prefixed, so that no two
  // settings and documents write the same bytes.
  key.push_back(find ? 'f' : 'c');
  key.push_back(static_cast<char>(settings.levels.sort));
  key.push_back(static_cast<char>(settings.levels.strip));
  appendLE32(key, settings.max_digest_length);
  const std::vector<std::string>& prefixes = settings.collapsible_prefixes;
  appendLE32(key, prefixes.size());
  for (const std::string& p : prefixes) {
    appendLE32(key, p.size());
    key.append(p);
  }
  size_t first_shape = 0;
  if (!find && !elements.empty()) {
    // The verb element whole: its value names the collection, or wraps the
    // command in {$query: {...}}.
    const base::ByteView verb = elements[0].Raw();
    appendLE32(key, verb.size());
    key.append(base::AsText(verb));
    first_shape = 1;
  }
  if (key.size() > kMaxShapeKey) return false;
  for (const Element& e : elements.subspan(first_shape)) {
    if (!AppendShape(e, key, kMaxShapeKey)) return false;
  }
  return true;
}

const ShapeResult* ShapeCache::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void ShapeCache::Insert(std::string_view key, const std::string& text,
                        const ParsedCommand& parsed) {
  const size_t bytes = entryBytes(key, text, parsed);
  if (bytes > kMaxBytes) return;
  if (map_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes) {
    map_.clear();
    bytes_ = 0;
  }
  if (map_.try_emplace(std::string(key), ShapeResult{text, parsed}).second) bytes_ += bytes;
}

}  // namespace nb::digest
