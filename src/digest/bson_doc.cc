#include "digest/bson_doc.h"

#include <array>
#include <bit>
#include <cstring>

namespace nb::digest {
namespace {

// What a walk over a document looks at besides its nesting depth.
enum class Look {
  kDepth,      // nesting only
  kStructure,  // also whether the library can step over every element
  kText,       // also whether every name and text is plain ASCII
};

enum class Walk { kOk, kTooDeep, kCorrupt, kNotAscii };

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Eight bytes as one word, the first byte lowest.
inline uint64_t loadWord(const void* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

bool isAscii(const char* s, size_t n) {
  // eight bytes at a time, then the rest
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) bits |= loadWord(s + i);
  for (; i < n; ++i) bits |= static_cast<unsigned char>(s[i]);
  return (bits & kHighBits) == 0;
}

// isAscii for `n` bytes at `s` of which `room` (at least `n`) may be read: a
// short text is read as one word when there is room for it.
inline bool isAsciiWithin(const uint8_t* s, size_t n, size_t room) {
  if (n >= 8 || room < 8) return isAscii(reinterpret_cast<const char*>(s), n);
  return (loadWord(s) & ((uint64_t{1} << (8 * n)) - 1) & kHighBits) == 0;
}

// Whether the name and any text of the element are ASCII, so that no UTF-8
// check of the library's validation can fail on them. A code-with-scope counts
// as not: the library's validation of one has its own rules.
bool asciiText(const bson_iter_t& it, bson_type_t type) {
  // (the library's inline readers: this runs for every element)
  if (!isAscii(bson_iter_key_unsafe(&it), it.d1 - it.key - 1)) return false;
  switch (type) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      size_t len = 0;
      const char* s = bson_iter_utf8_unsafe(&it, &len);
      return isAscii(s, len);
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      return isAscii(pattern, strlen(pattern)) && isAscii(options, strlen(options));
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &collection, &oid);
      return isAscii(collection, len);
    }
    case BSON_TYPE_CODEWSCOPE:
      return false;
    default:
      return true;
  }
}

// Walks every nested document, array and code-with-scope scope without
// recursion (the library's own validation recurses, and so do the readers that
// walk a document later), refusing nesting beyond kMaxBsonDepth, and checks
// what `look` says. The structure checks are those of the library's
// validation: an element it cannot step over (a length running past its
// container, a missing terminator, an unknown type) is corrupt; a container
// whose bytes are not one whole document (no terminator at its end) is not
// looked into, except that a document or array is still walked for its depth,
// since the readers descend into it.
Walk walkNesting(const bson_t* doc, Look look) {
  // (bson_iter_t is over-aligned for its size, so it cannot be an array
  // element itself)
  struct Frame {
    bson_iter_t it;
    bool depth_only;
  };
  std::array<Frame, kMaxBsonDepth> stack;
  // frames in use; stack[frames - 1] is the innermost open container
  size_t frames = 1;
  stack[0].depth_only = look == Look::kDepth;
  if (!bson_iter_init(&stack[0].it, doc)) return Walk::kCorrupt;
  while (frames > 0) {
    Frame& f = stack[frames - 1];
    if (!bson_iter_next(&f.it)) {
      // The iterator keeps where it failed; it is zero at the document's
      // regular end.
      if (!f.depth_only && f.it.err_off != 0) return Walk::kCorrupt;
      --frames;
      continue;
    }
    const bson_type_t type = bson_iter_type_unsafe(&f.it);
    if (look == Look::kText && !f.depth_only && !asciiText(f.it, type)) return Walk::kNotAscii;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_document(&f.it, &len, &data);
    } else if (type == BSON_TYPE_ARRAY) {
      bson_iter_array(&f.it, &len, &data);
    } else if (type == BSON_TYPE_CODEWSCOPE) {
      uint32_t code_len = 0;
      bson_iter_codewscope(&f.it, &code_len, &len, &data);
    } else {
      continue;
    }
    if (frames == stack.size()) return Walk::kTooDeep;
    Frame& child = stack[frames];
    if (data != nullptr && bson_iter_init_from_data(&child.it, data, len)) {
      child.depth_only = f.depth_only;
    } else if (type != BSON_TYPE_CODEWSCOPE && bson_iter_recurse(&f.it, &child.it)) {
      child.depth_only = true;
    } else {
      continue;
    }
    ++frames;
  }
  return Walk::kOk;
}

// The walk below settles the common case without the library: documents made
// only of element kinds whose layout it knows, every container one whole
// document, nothing deeper than the library path allows. It is sure only of
// documents that the library path accepts too; of anything else (an unusual
// type, a container that is not a whole document, an early terminator,
// non-ASCII text under a full check, deep nesting) it answers kUnsure and the
// library path decides, so both accept and refuse exactly the same documents.
enum class Fast { kOk, kUnsure };

// How the walk reads the value of each type byte: the size of a fixed-size
// value, or one of the kinds below; kUnknown for a type the walk leaves to the
// library (and for the terminator, which is never stepped over).
enum : uint8_t { kString = 0xF0, kContainer, kBinary, kBool, kUnknown = 0xFF };
constexpr std::array<uint8_t, 256> kValueKinds = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kUnknown);
  t[BSON_TYPE_DOUBLE] = t[BSON_TYPE_DATE_TIME] = t[BSON_TYPE_TIMESTAMP] = t[BSON_TYPE_INT64] = 8;
  t[BSON_TYPE_INT32] = 4;
  t[BSON_TYPE_OID] = 12;
  t[BSON_TYPE_DECIMAL128] = 16;
  t[BSON_TYPE_UNDEFINED] = t[BSON_TYPE_NULL] = t[BSON_TYPE_MAXKEY] = t[BSON_TYPE_MINKEY] = 0;
  t[BSON_TYPE_BOOL] = kBool;
  t[BSON_TYPE_UTF8] = t[BSON_TYPE_CODE] = t[BSON_TYPE_SYMBOL] = kString;
  t[BSON_TYPE_DOCUMENT] = t[BSON_TYPE_ARRAY] = kContainer;
  t[BSON_TYPE_BINARY] = kBinary;
  return t;
}();

// The offset of the zero byte that ends the name starting at `k` (the
// container ends in a zero byte, so there is one before its end); the high
// bits of the name's bytes are or-ed into `high`. Names are short: they are
// read eight bytes at a time while those lie within the first `limit` bytes
// of `d`, then byte by byte.
inline uint32_t nameEnd(const uint8_t* d, uint32_t k, uint32_t limit, uint64_t& high) {
  constexpr uint64_t kLows = 0x0101010101010101ULL;
  while (k + 8 <= limit) {
    const uint64_t w = loadWord(d + k);
    // The lowest bit set marks the first zero byte exactly (bits above it may
    // be set by the borrow).
    const uint64_t zeros = (w - kLows) & ~w & kHighBits;
    if (zeros != 0) {
      // the bytes before that zero (where `zeros` has higher bits set, the
      // word's own are clear)
      high |= w & (zeros - 1);
      return k + static_cast<uint32_t>(std::countr_zero(zeros) >> 3);
    }
    high |= w;
    k += 8;
  }
  while (d[k] != 0) high |= d[k++];
  return k;
}

// Steps over the element at `p` of the container whose terminating byte is at
// `end - 1` (a zero byte: the caller has checked it), as the library's
// iterator would: false when the walk is not sure of it. `limit`: how many
// bytes of `d` may be read (at least `end`). `key_len` gets the length of its
// name, `next` the offset after it and, for a document or array, `child` where
// that starts (else 0). With `kText`, names and texts must be ASCII.
template <bool kText>
inline bool stepElement(const uint8_t* d, uint32_t p, uint32_t end, uint32_t limit,
                        uint32_t& key_len, uint32_t& next_out, uint32_t& child) {
  child = 0;
  uint64_t high = 0;
  const uint32_t k = nameEnd(d, p + 1, limit, high);
  if (kText && (high & kHighBits) != 0) return false;
  key_len = k - p - 1;
  const uint64_t o = k + 1;  // where the value starts
  uint64_t next = 0;
  const uint8_t kind = kValueKinds[d[p]];
  if (kind <= 16) {
    next = o + kind;
  } else if (kind == kString) {
    if (o + 4 >= end) return false;
    const uint32_t l = base::LoadLE32(d + o);
    next = o + 4 + l;
    if (l == 0 || next >= end || d[next - 1] != 0) return false;
    if (kText && !isAsciiWithin(d + o + 4, l - 1, limit - o - 4)) return false;
  } else if (kind == kContainer) {
    if (o + 4 >= end) return false;
    const uint32_t l = base::LoadLE32(d + o);
    next = o + l;
    if (l < 5 || next >= end || d[next - 1] != 0) return false;
    child = static_cast<uint32_t>(o);
  } else if (kind == kBool) {
    if (o + 1 >= end || d[o] > 1) return false;
    next = o + 1;
  } else if (kind == kBinary) {
    if (o + 4 >= end) return false;
    const uint32_t l = base::LoadLE32(d + o);
    // (the old binary subtype repeats its length inside: left to the library)
    if (d[o + 4] == BSON_SUBTYPE_BINARY_DEPRECATED) return false;
    next = o + 5 + l;
  } else {
    return false;
  }
  next_out = static_cast<uint32_t>(next);
  return next < end;
}

// Walks the document of `n` bytes at `d` (its length field already read as
// `n`) with every container in it; when sure that it is well-formed, appends
// its top-level elements to `out`. `kText`: names and texts must be ASCII.
template <bool kText>
Fast fastWalk(const uint8_t* d, uint32_t n, Document& out) {
  if (d[n - 1] != 0) return Fast::kUnsure;
  // The container being walked is in `pos` and `end`; the stack keeps those
  // of the containers around it.
  struct Frame {
    uint32_t pos;  // the next element
    uint32_t end;  // one past the container's terminating byte
  };
  std::array<Frame, kMaxBsonDepth> stack;
  size_t outer = 0;  // frames in use
  uint32_t pos = 4;
  uint32_t end = n;
  const size_t before = out.size();
  for (;;) {
    if (d[pos] == 0) {
      // a terminator anywhere but at the container's end is the library's call
      if (pos != end - 1) break;
      if (outer == 0) return Fast::kOk;
      --outer;
      pos = stack[outer].pos;
      end = stack[outer].end;
      continue;
    }
    uint32_t key_len = 0;
    uint32_t next = 0;
    uint32_t child = 0;
    if (!stepElement<kText>(d, pos, end, n, key_len, next, child)) break;
    if (outer == 0) out.emplace_back(d, n, pos, key_len, next);
    if (child == 0) {
      pos = next;
      continue;
    }
    // (one frame short of the library path's limit: the limit itself is its call)
    if (outer + 2 >= stack.size()) break;
    stack[outer++] = Frame{next, end};
    pos = child + 4;
    end = next;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  return Fast::kUnsure;
}

// Lists the elements of the whole document of `len` bytes at `data` (its
// terminating byte checked by the caller) without looking into their values
// beyond their lengths; false, with nothing appended, when the walk is not sure
// of one of them.
bool shallowWalk(const uint8_t* data, uint32_t len, Document& out) {
  const size_t before = out.size();
  uint32_t pos = 4;
  while (data[pos] != 0) {
    uint32_t key_len = 0;
    uint32_t next = 0;
    uint32_t child = 0;
    if (!stepElement<false>(data, pos, len, len, key_len, next, child)) break;
    out.emplace_back(data, len, pos, key_len, next);
    pos = next;
  }
  if (pos == len - 1) return true;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  return false;
}

}  // namespace

bson_iter_t Element::Iter() const {
  bson_iter_t it;
  bson_iter_init_from_data_at_offset(&it, doc_, doc_len_, off_, key_len_);
  return it;
}

std::string_view Element::String() const {
  if (!IsString()) return {};
  // A checked string: its length (terminating NUL included), then its bytes.
  const uint8_t* value = doc_ + off_ + 2 + key_len_;
  return {reinterpret_cast<const char*>(value + 4), base::LoadLE32(value) - 1};
}

namespace {

// The library path of AppendDocument, for what the fast walk is not sure of.
base::Result<size_t> libraryRead(base::ByteView bytes, uint32_t n, Check check, Document& out) {
  bson_t doc;
  if (!bson_init_static(&doc, bytes.data(), n)) {
    return base::Result<size_t>::Error("corrupt BSON document");
  }
  // A full check is the library's validation. When every name and text is
  // ASCII, none of its UTF-8 checks can fail and the structure walk gives its
  // verdict at a fraction of the cost; otherwise the library decides.
  Walk walk = walkNesting(&doc, check == Check::kFull ? Look::kText : Look::kStructure);
  if (walk == Walk::kNotAscii) {
    walk = walkNesting(&doc, Look::kDepth);
    size_t err_offset = 0;
    if (walk == Walk::kOk && !bson_validate(&doc, BSON_VALIDATE_NONE, &err_offset)) {
      walk = Walk::kCorrupt;
    }
  }
  if (walk == Walk::kTooDeep) return base::Result<size_t>::Error("BSON document nested too deeply");
  if (walk != Walk::kOk) return base::Result<size_t>::Error("corrupt BSON document");
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return base::Result<size_t>::Error("corrupt BSON document");
  while (bson_iter_next(&it)) out.emplace_back(bytes.data(), n, it);
  return size_t{n};
}

}  // namespace

base::Result<size_t> AppendDocument(base::ByteView bytes, Document& out, Check check) {
  if (bytes.size() < 5) return base::Result<size_t>::Error("BSON document too short");
  const auto n = static_cast<int32_t>(base::LoadLE32(bytes.data()));
  if (n < 5 || static_cast<size_t>(n) > bytes.size()) {
    return base::Result<size_t>::Error("BSON document length out of range");
  }
  const auto len = static_cast<uint32_t>(n);
  if (check == Check::kTopLevel) {
    if (bytes[len - 1] == 0 && shallowWalk(bytes.data(), len, out)) return size_t{len};
    return libraryRead(bytes, len, Check::kStructure, out);
  }
  const Fast fast = check == Check::kFull ? fastWalk<true>(bytes.data(), len, out)
                                          : fastWalk<false>(bytes.data(), len, out);
  if (fast == Fast::kOk) return size_t{len};
  return libraryRead(bytes, len, check, out);
}

bool MayHaveTopLevelName(base::ByteView bytes, std::span<const std::string_view> names) {
  if (bytes.size() < 5) return true;
  const uint8_t* d = bytes.data();
  const uint32_t len = base::LoadLE32(d);
  if (len < 5 || len > bytes.size() || d[len - 1] != 0) return true;
  uint32_t pos = 4;
  while (d[pos] != 0) {
    uint32_t key_len = 0;
    uint32_t next = 0;
    uint32_t child = 0;
    if (!stepElement<false>(d, pos, len, len, key_len, next, child)) return true;
    const std::string_view name(reinterpret_cast<const char*>(d + pos + 1), key_len);
    for (std::string_view wanted : names) {
      if (name == wanted) return true;
    }
    pos = next;
  }
  return pos != len - 1;
}

void AppendChildren(const Element& parent, Document& out) {
  if (!parent.IsDocument() && !parent.IsArray()) return;
  // The parent was checked with its document: its value is a length and that
  // many bytes. Its own elements are stepped over here when the walk is sure
  // of each, else by the library.
  const base::ByteView value = parent.Raw().subspan(2 + parent.Name().size());
  const uint8_t* data = value.data();
  const uint32_t len = value.size() >= 5 ? base::LoadLE32(data) : 0;
  if (len >= 5 && len <= value.size() && data[len - 1] == 0 && shallowWalk(data, len, out)) return;
  const bson_iter_t it = parent.Iter();
  uint32_t ilen = 0;
  const uint8_t* idata = nullptr;
  if (parent.IsDocument()) {
    bson_iter_document(&it, &ilen, &idata);
  } else {
    bson_iter_array(&it, &ilen, &idata);
  }
  bson_iter_t child;
  if (idata == nullptr || !bson_iter_init_from_data(&child, idata, ilen)) return;
  while (bson_iter_next(&child)) out.emplace_back(idata, ilen, child);
}

namespace {

// What a shape keeps of a type: a document, an array or any other value.
char shapeKind(uint8_t type) {
  return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY ? static_cast<char>(type) : 'v';
}

// Writes the kind, the name and its zero byte at `out`, not past `end`, and
// moves `out` past them; false when they do not fit. A short name is copied as
// one word when both sides have room for it (what the word carries past the
// name is written over later or left beyond `out`). `readable`: how many bytes
// from `name` on may be read.
inline bool putShape(uint8_t type, const char* name, size_t len, size_t readable, char*& out,
                     const char* end) {
  const auto room = static_cast<size_t>(end - out);
  if (room < len + 2) return false;
  *out++ = shapeKind(type);
  if (len < 8 && readable >= 8 && room >= 9) {
    std::memcpy(out, name, 8);
  } else {
    std::memcpy(out, name, len);
  }
  out += len;
  *out++ = '\0';
  return true;
}

// The shapes of what the document or array of `len` bytes at `d` holds, as
// AppendShape writes them after the container's own (kept out of line: most
// elements are not containers and need none of its frame).
[[gnu::noinline]] bool appendContentShapes(const uint8_t* d, uint32_t len, bool array,
                                           char*& out_ref, const char* end) {
  char* out = out_ref;
  // The container being walked is in `pos`, `stop` and `in_array`; the stack
  // keeps those of the containers around it.
  struct Frame {
    uint32_t pos;  // the next element
    uint32_t end;  // one past the container's terminating byte
    bool array;
  };
  std::array<Frame, kMaxBsonDepth - 1> stack;
  size_t outer = 0;  // frames in use
  uint32_t pos = 4;
  uint32_t stop = len;
  bool in_array = array;
  for (;;) {
    const uint8_t type = d[pos];
    if (type == 0) {
      if (pos != stop - 1) return false;
    } else {
      uint32_t key_len = 0;
      uint32_t next = 0;
      uint32_t child = 0;
      if (!stepElement<false>(d, pos, stop, len, key_len, next, child)) return false;
      if (!putShape(type, reinterpret_cast<const char*>(d + pos + 1), key_len, len - pos - 1, out,
                    end))
        return false;
      // an array is shown up to its first item that is not a document
      if (!in_array || type == BSON_TYPE_DOCUMENT) {
        if (child == 0) {
          pos = next;
          continue;
        }
        if (outer + 1 == kMaxBsonDepth) return false;
        stack[outer++] = Frame{next, stop, in_array};
        pos = child + 4;
        stop = next;
        in_array = type == BSON_TYPE_ARRAY;
        continue;
      }
    }
    // the container ends here
    if (out == end) return false;
    *out++ = '\0';
    if (outer == 0) break;
    --outer;
    pos = stack[outer].pos;
    stop = stack[outer].end;
    in_array = stack[outer].array;
  }
  out_ref = out;
  return true;
}

}  // namespace

bool AppendShape(const Element& e, char*& out, const char* end) {
  const std::string_view name = e.Name();
  const base::ByteView raw = e.Raw();
  if (!putShape(e.Type(), name.data(), name.size(), raw.size() - 1, out, end)) return false;
  if (!e.IsDocument() && !e.IsArray()) return true;
  const base::ByteView value = raw.subspan(2 + name.size());
  const uint32_t len = value.size() >= 5 ? base::LoadLE32(value.data()) : 0;
  if (len < 5 || len > value.size() || value[len - 1] != 0) return false;
  return appendContentShapes(value.data(), len, e.IsArray(), out, end);
}

std::vector<uint8_t> EncodeDocument(std::span<const Element> elements) {
  size_t size = 5;
  for (const Element& e : elements) size += e.Raw().size();
  std::vector<uint8_t> out(size);
  base::StoreLE32(out.data(), static_cast<uint32_t>(size));
  // Elements that follow each other in the bytes they were read from (those
  // of one document, in order) are copied as one run.
  uint8_t* at = out.data() + 4;
  base::ByteView run;
  auto flush = [&] {
    if (run.empty()) return;
    std::memcpy(at, run.data(), run.size());
    at += run.size();
  };
  for (const Element& e : elements) {
    const base::ByteView raw = e.Raw();
    if (!run.empty() && raw.data() == run.data() + run.size()) {
      run = {run.data(), run.size() + raw.size()};
      continue;
    }
    flush();
    run = raw;
  }
  flush();
  return out;  // its last byte, the terminator, is the zero it was made with
}

std::string_view BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "float64";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectid";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbpointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptwithscope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxkey";
    case BSON_TYPE_MINKEY:
      return "minkey";
    case BSON_TYPE_EOD:
      break;
  }
  return "unknown";
}

}  // namespace nb::digest
