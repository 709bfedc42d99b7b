#include "digest/shape_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "digest/digest_id.h"

namespace nb::digest {
size_t ShapeKey(std::span<const Element> elements, bool find, const DecodeSettings& settings,
                std::span<char, kMaxShapeKey> key, const std::string* taken_collection) {
  char* out = key.data();
  const char* const end = out + key.size();
  auto put = [&](const void* bytes, size_t n) {
    if (static_cast<size_t>(end - out) < n) return false;
    std::memcpy(out, bytes, n);
    out += n;
    return true;
  };
  auto putLE32 = [&](size_t v) {
    uint8_t b[4];
    base::StoreLE32(b, static_cast<uint32_t>(v));
    return put(b, 4);
  };
  // Settings first, each of fixed length or length-prefixed, so that no two
  // settings and documents write the same bytes.
  const char kind = find ? 'f' : (taken_collection != nullptr ? 't' : 'c');
  const char head[] = {kind, static_cast<char>(settings.levels.sort),
                       static_cast<char>(settings.levels.strip)};
  bool fits = put(head, sizeof(head)) && putLE32(settings.max_digest_length);
  const std::vector<std::string>& prefixes = settings.collapsible_prefixes;
  fits = fits && putLE32(prefixes.size());
  for (const std::string& p : prefixes) fits = fits && putLE32(p.size()) && put(p.data(), p.size());
  size_t first_shape = 0;
  if (!find && !elements.empty()) {
    if (taken_collection != nullptr) {
      const std::string_view verb = elements[0].Name();
      fits = fits && putLE32(verb.size()) && put(verb.data(), verb.size()) &&
             putLE32(taken_collection->size()) &&
             put(taken_collection->data(), taken_collection->size());
    } else {
      // The verb element whole: its value names the collection, or wraps the
      // command in {$query: {...}}.
      const base::ByteView verb = elements[0].Raw();
      fits = fits && putLE32(verb.size()) && put(verb.data(), verb.size());
    }
    first_shape = 1;
  }
  if (!fits) return 0;
  for (const Element& e : elements.subspan(first_shape)) {
    if (!AppendShape(e, out, end)) return 0;
  }
  return static_cast<size_t>(out - key.data());
}

uint64_t ShapeKeyHash(std::string_view key) {
  // Sixteen bytes at a time, mixed by one 64x64->128-bit multiplication whose
  // halves are folded together.
  constexpr uint64_t kSeed = 0xa0761d6478bd642fULL;
  constexpr uint64_t kMix = 0xe7037ed1a0b428dbULL;
  constexpr uint64_t kLast = 0x8ebc6af09c88c6e3ULL;
  auto mix = [](uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;  // (a compiler extension)
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = mix(n ^ kSeed, kMix);
  for (; n >= 16; n -= 16, p += 16) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ kMix, b ^ h);
  }
  if (n > 0) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, p, std::min<size_t>(n, 8));
    if (n > 8) std::memcpy(&b, p + 8, n - 8);
    h = mix(a ^ kMix, b ^ h);
  }
  return mix(h ^ kLast, kMix);
}

// An entry is one block: this header, then its key, text, collection, method
// and wrapped name.
struct ShapeCache::Entry {
  Entry* newer = nullptr;
  uint64_t hash = 0;
  uint64_t id = 0;     // DigestID of the text
  uint32_t bytes = 0;  // what the entry counts for in Bytes()
  uint16_t key_len = 0;
  uint16_t text_len = 0;
  uint16_t collection_len = 0;
  uint16_t method_len = 0;
  uint16_t wrapped_len = 0;
  bool truncated = false;
  bool found = false;  // found again since it was added or last passed over

  [[nodiscard]] const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  [[nodiscard]] std::string_view key() const { return {data(), key_len}; }
};

namespace {

// The index: twice as many slots as entries at most, so probes stay short.
constexpr size_t kSlots = 2 * ShapeCache::kMaxEntries;
// What the allocator adds to each block it hands out.
constexpr size_t kBlockOverhead = 16;

}  // namespace

ShapeCache::ShapeCache() : slots_(kSlots, nullptr), bytes_(kSlots * sizeof(Entry*)) {}

ShapeCache::~ShapeCache() {
  while (oldest_ != nullptr) {
    Entry* e = oldest_;
    oldest_ = e->newer;
    e->~Entry();
    ::operator delete(e);
  }
}

std::optional<ShapeHit> ShapeCache::Find(std::string_view key, uint64_t hash) {
  for (size_t i = hash & mask(); slots_[i] != nullptr; i = (i + 1) & mask()) {
    Entry* e = slots_[i];
    if (e->hash != hash || e->key() != key) continue;
    e->found = true;
    const char* p = e->data() + e->key_len;
    ShapeHit hit;
    hit.text = {p, e->text_len};
    hit.id = e->id;
    p += e->text_len;
    hit.collection = {p, e->collection_len};
    p += e->collection_len;
    hit.method = {p, e->method_len};
    p += e->method_len;
    hit.wrapped = {p, e->wrapped_len};
    hit.truncated = e->truncated;
    return hit;
  }
  return std::nullopt;
}

void ShapeCache::unlink(const Entry* e) {
  // Linear probing: the entries after it in its run that could have sat in
  // its slot move back, so every entry stays reachable from its own slot.
  size_t i = e->hash & mask();
  while (slots_[i] != e) i = (i + 1) & mask();
  for (size_t j = i;;) {
    slots_[i] = nullptr;
    for (;;) {
      j = (j + 1) & mask();
      if (slots_[j] == nullptr) return;
      const size_t home = slots_[j]->hash & mask();
      // stays when its home lies cyclically in (i, j]
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    slots_[i] = slots_[j];
    i = j;
  }
}

void ShapeCache::evictOne() {
  for (;;) {
    Entry* e = oldest_;
    oldest_ = e->newer;
    if (oldest_ == nullptr) newest_ = nullptr;
    e->newer = nullptr;
    if (e->found && oldest_ != nullptr) {
      e->found = false;
      newest_->newer = e;
      newest_ = e;
      continue;
    }
    unlink(e);
    bytes_ -= e->bytes;
    --entries_;
    e->~Entry();
    ::operator delete(e);
    return;
  }
}

std::optional<uint64_t> ShapeCache::Insert(std::string_view key, uint64_t hash,
                                           std::string_view text, const ParsedCommand& parsed) {
  if (!parsed.tags.empty() || !parsed.args.empty()) return std::nullopt;
  const std::string_view parts[] = {key, text, parsed.collection, parsed.method, parsed.wrapped};
  size_t data = 0;
  for (std::string_view part : parts) {
    if (part.size() > UINT16_MAX) return std::nullopt;
    data += part.size();
  }
  const size_t bytes = sizeof(Entry) + data + kBlockOverhead;
  while (entries_ > 0 && (entries_ >= kMaxEntries || bytes_ + bytes > kMaxBytes)) evictOne();
  if (bytes_ + bytes > kMaxBytes) return std::nullopt;
  auto* e = new (::operator new(sizeof(Entry) + data)) Entry;
  e->hash = hash;
  e->id = DigestID(text);
  e->bytes = static_cast<uint32_t>(bytes);
  e->key_len = static_cast<uint16_t>(key.size());
  e->text_len = static_cast<uint16_t>(text.size());
  e->collection_len = static_cast<uint16_t>(parsed.collection.size());
  e->method_len = static_cast<uint16_t>(parsed.method.size());
  e->wrapped_len = static_cast<uint16_t>(parsed.wrapped.size());
  e->truncated = parsed.truncated;
  char* p = reinterpret_cast<char*>(e + 1);
  for (std::string_view part : parts) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  size_t i = hash & mask();
  while (slots_[i] != nullptr) i = (i + 1) & mask();
  slots_[i] = e;
  if (newest_ != nullptr) {
    newest_->newer = e;
  } else {
    oldest_ = e;
  }
  newest_ = e;
  ++entries_;
  bytes_ += bytes;
  return e->id;
}

}  // namespace nb::digest
