#include "digest/ext_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/go_float.h"
#include "base/json_plain.h"
#include "base/utf8.h"

namespace nb::digest {
namespace {

// A piece of text known when building, kept both as it is and escaped as the
// inside of a JSON string, so that an escaping writer copies it as fast as a
// plain one. Only printable ASCII.
template <size_t N>
struct Lit {
  consteval Lit(const char (&s)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
      if (s[i] < 0x20 || s[i] == 0x7f) throw "a piece of text is printable ASCII";
      plain[i] = s[i];
      if (s[i] == '"' || s[i] == '\\') escaped[escaped_len++] = '\\';
      escaped[escaped_len++] = s[i];
    }
  }
  char plain[N - 1] = {};
  char escaped[2 * (N - 1)] = {};
  size_t escaped_len = 0;
};

// "text"_lit: the piece as a constant in static storage, so that writing it
// copies a known number of bytes from a known place.
template <Lit L>
constexpr const auto& operator""_lit() {
  return L;
}

// Where the run of bytes that need no escaping from `i` on ends.
size_t plainRun(std::string_view s, size_t i) {
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (base::JsonSpecialBytes(w) != 0) break;
  }
  while (i < s.size() && base::IsJsonPlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Where the run of bytes that need no escaping from `i` on ends, reading
// the bytes before `limit` (at or past the text's end) a block at a time.
inline size_t plainRun(std::string_view s, size_t i, const char* limit) {
  const char* const data = s.data();
  for (; i < s.size(); i += base::kJsonBlock) {
    if (static_cast<size_t>(limit - (data + i)) < base::kJsonBlock) return plainRun(s, i);
    if (const auto bits = base::JsonSpecialBlock(data + i); bits != 0) {
      return std::min(s.size(), i + static_cast<size_t>(base::FirstJsonSpecial(bits)));
    }
  }
  return s.size();
}

// Where the plain text goes: a string, sized to its text when the writer is
// done. Its whole capacity is opened for writing (which fills it with zeros).
class StringTarget {
 public:
  explicit StringTarget(std::string& s) : s_(s), len_(s.size()) {}
  ~StringTarget() { s_.resize(len_); }
  StringTarget(const StringTarget&) = delete;
  StringTarget& operator=(const StringTarget&) = delete;

  char* Room(size_t n) {
    const size_t want = len_ + n;
    s_.resize(want <= s_.capacity() ? s_.capacity() : std::max(want, 2 * s_.capacity()));
    return s_.data() + len_;
  }
  size_t Spare() const { return s_.size() - len_; }
  void SetEnd(const char* end) { len_ = static_cast<size_t>(end - s_.data()); }

 private:
  std::string& s_;
  size_t len_;
};

// The text being written into `Target` (a StringTarget or a base::LineBuffer),
// as it is or, when kEscaped, escaped as the inside of a JSON string. The
// target's room is written through a pointer, so that each piece costs a
// bounds check and a copy instead of a call into the target.
//
// Escaped, a byte above ASCII is written as it is but noted (Ascii()): how
// such text is escaped is left to the caller's JSON library.
template <typename Target, bool kEscaped>
class Out {
 public:
  explicit Out(Target& t) : t_(t) { open(0); }
  ~Out() { t_.SetEnd(p_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void Put(char c) {
    if (kEscaped && !base::IsJsonPlain(static_cast<unsigned char>(c))) {
      putEscaped(static_cast<unsigned char>(c));
      return;
    }
    need(1);
    *p_++ = c;
  }
  void Put(std::string_view v) {
    if constexpr (kEscaped) {
      for (size_t i = 0; i < v.size();) {
        const size_t run = plainRun(v, i);
        PutPlain(v.substr(i, run - i));
        if (run < v.size()) putEscaped(static_cast<unsigned char>(v[run]));
        i = run + 1;
      }
    } else {
      PutPlain(v);
    }
  }
  template <size_t N>
  void Put(const Lit<N>& lit) {
    if constexpr (kEscaped) {
      PutPlain({lit.escaped, lit.escaped_len});
    } else {
      PutPlain({lit.plain, N - 1});
    }
  }
  // `v`, which holds no byte to escape.
  [[gnu::always_inline]] void PutPlain(std::string_view v) {
    need(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // `v`, which holds no byte to escape, between double quotes.
  void PutQuoted(std::string_view v) {
    // A quote as written: escaped inside a JSON string, or as it is.
    constexpr std::string_view quote = kEscaped ? std::string_view("\\\"") : std::string_view("\"");
    constexpr size_t q = quote.size();
    need(v.size() + 2 * q);
    std::memcpy(p_, quote.data(), q);
    std::memcpy(p_ + q, v.data(), v.size());
    std::memcpy(p_ + q + v.size(), quote.data(), q);
    p_ += v.size() + 2 * q;
  }
  // `v`, which holds no byte to escape, between double quotes; its bytes are
  // copied a block at a time, reading past its end up to the block's end
  // (where readableInBlocks has found it may).
  void PutQuotedBlocks(std::string_view v) {
    constexpr std::string_view quote = kEscaped ? std::string_view("\\\"") : std::string_view("\"");
    constexpr size_t q = quote.size();
    need(v.size() + 2 * q + base::kJsonBlock);
    std::memcpy(p_, quote.data(), q);
    char* d = p_ + q;
    for (size_t i = 0; i < v.size(); i += base::kJsonBlock)
      std::memcpy(d + i, v.data() + i, base::kJsonBlock);
    std::memcpy(d + v.size(), quote.data(), q);
    p_ = d + v.size() + q;
  }
  // What a document's element starts with: a comma unless it is the first,
  // then {"name": with `name` holding no byte to escape (its bytes copied a
  // block at a time when `blocks`, as PutQuotedBlocks does).
  void PutKey(bool comma, std::string_view name, bool blocks) {
    constexpr std::string_view quote = kEscaped ? std::string_view("\\\"") : std::string_view("\"");
    constexpr size_t q = quote.size();
    need(name.size() + 2 * q + 3 + base::kJsonBlock);
    char* d = p_;
    *d = ',';
    d += comma;
    *d++ = '{';
    std::memcpy(d, quote.data(), q);
    d += q;
    if (blocks) {
      for (size_t i = 0; i < name.size(); i += base::kJsonBlock)
        std::memcpy(d + i, name.data() + i, base::kJsonBlock);
    } else {
      std::memcpy(d, name.data(), name.size());
    }
    d += name.size();
    std::memcpy(d, quote.data(), q);
    d += q;
    *d++ = ':';
    p_ = d;
  }
  // An integer in decimal.
  template <typename Int>
  void PutInt(Int v) {
    need(20);
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }
  // Writes what `append` appends to a string (through a scratch string kept
  // for the writer's life), for writers that append text with no byte to
  // escape to one.
  template <typename F>
  void Via(F&& append) {
    scratch_.clear();
    append(scratch_);
    PutPlain(scratch_);
  }
  // Whether every byte written is ASCII.
  bool Ascii() const { return ascii_; }

 private:
  void need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) open(n);
  }
  // Makes at least `n` bytes past the text writable.
  void open(size_t n) {
    if (p_ != nullptr) t_.SetEnd(p_);
    p_ = t_.Room(n);
    end_ = p_ + t_.Spare();
  }
  // A byte that is not plain, as a JSON string holds it.
  void putEscaped(unsigned char c) {
    if (c >= 0x80) {
      ascii_ = false;
      need(1);
      *p_++ = static_cast<char>(c);
    } else if (const char e = base::kJsonShortEscape[c]; e != 0) {
      need(2);
      p_[0] = '\\';
      p_[1] = e;
      p_ += 2;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      PutPlain({esc, sizeof esc});
    }
  }

  Target& t_;
  char* p_ = nullptr;    // where the text ends
  char* end_ = nullptr;  // where the room ends
  bool ascii_ = true;
  std::string scratch_;
};

// Two lowercase hex digits.
template <typename O>
void appendHex2(uint8_t b, O& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char hex[] = {kHex[b >> 4], kHex[b & 0xF]};
  out.PutPlain({hex, sizeof hex});
}

// Whether the bytes of `s` may be read in blocks up to `limit`.
bool readableInBlocks(std::string_view s, const char* limit) {
  return static_cast<size_t>(limit - s.data()) >= s.size() + base::kJsonBlock - 1;
}

template <typename O>
void appendEscapedString(std::string_view s, size_t i, O& out);

// `s` as a JSON string; its bytes and those after it up to `limit` may be
// read (nothing after it when `limit` is its end).
template <typename O>
inline void appendString(std::string_view s, const char* limit, O& out) {
  const size_t i = plainRun(s, 0, limit);
  if (i != s.size()) {
    appendEscapedString(s, i, out);
  } else if (readableInBlocks(s, limit)) {  // most strings
    out.PutQuotedBlocks(s);
  } else {
    out.PutQuoted(s);
  }
}

// `s`, whose first byte to escape is at `i`, as a JSON string.
template <typename O>
[[gnu::noinline]] void appendEscapedString(std::string_view s, size_t i, O& out) {
  out.Put("\""_lit);
  out.PutPlain(s.substr(0, i));
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80) {
      // An invalid sequence decodes as the replacement character one byte wide; an
      // encoded U+FFFD is three bytes wide and stays as it is.
      if (base::DecodeRune(s.substr(i), len) == base::kRuneError && len == 1) {
        out.Put("\\ufffd"_lit);
      } else {
        out.Put(s.substr(i, len));
      }
    } else {
      switch (c) {
        case '"':
          out.Put("\\\""_lit);
          break;
        case '\\':
          out.Put("\\\\"_lit);
          break;
        case '\n':
          out.Put("\\n"_lit);
          break;
        case '\r':
          out.Put("\\r"_lit);
          break;
        case '\t':
          out.Put("\\t"_lit);
          break;
        default:  // the other control characters
          out.Put("\\u00"_lit);
          appendHex2(c, out);
      }
    }
    i += len;
    // the run of bytes that need no escaping up to the next that does
    const size_t run = plainRun(s, i);
    out.PutPlain(s.substr(i, run - i));
    i = run;
  }
  out.Put("\""_lit);
}

// Appends an integer in decimal.
template <typename Int, typename O>
void appendInt(Int v, O& out) {
  out.PutInt(v);
}

// Shortest text that reads back as the same double: plain decimals for
// magnitudes from 1e-6 up to 1e21 (1.2345e20 is "123450000000000000000"),
// exponent form outside, with no leading zero in a negative exponent ("1e+21",
// "1e-7"). JSON has no NaN or infinity, so those take {"$numberDouble":...}.
template <typename O>
void appendDouble(double d, O& out) {
  if (std::isnan(d)) {
    out.Put(R"({"$numberDouble":"NaN"})"_lit);
    return;
  }
  if (std::isinf(d)) {
    if (d > 0) {
      out.Put(R"({"$numberDouble":"Infinity"})"_lit);
    } else {
      out.Put(R"({"$numberDouble":"-Infinity"})"_lit);
    }
    return;
  }
  out.Via([d](std::string& text) {
    const double a = std::fabs(d);
    if (a == 0 || (a >= 1e-6 && a < 1e21)) {
      base::AppendFloatF(d, text);
      return;
    }
    const size_t start = text.size();
    base::AppendFloatG(d, text);
    if (const size_t e = text.find("e-0", start); e != std::string::npos) text.erase(e + 2, 1);
  });
}

// {"<tag>":"<text>"}
template <typename O>
void appendTaggedString(std::string_view tag, std::string_view text, const char* limit, O& out) {
  out.Put("{\""_lit);
  out.Put(tag);
  out.Put("\":"_lit);
  appendString(text, limit, out);
  out.Put('}');
}

template <typename O>
void appendOid(const uint8_t* bytes, O& out) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes, sizeof oid.bytes);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  out.Put(R"({"$oid":")"_lit);
  out.PutPlain(std::string_view(hex, 24));
  out.Put("\"}"_lit);
}

// Documents are walked over their bytes by hand. The renderers get documents
// whose structure has been checked, but every length is still checked against
// the bytes around it: an element that does not fit ends its container's walk
// (as the library's iterator would).

int32_t loadInt32(const uint8_t* p) { return static_cast<int32_t>(base::LoadLE32(p)); }

// The length of a NUL-terminated string within `n` bytes, or -1.
int64_t cstringLength(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return nul == nullptr ? -1 : static_cast<const uint8_t*>(nul) - p;
}

// A string value: int32 length (counting its NUL), the bytes, a NUL; false
// when it does not fit in `n` bytes.
bool readString(const uint8_t* v, size_t n, std::string_view& text) {
  if (n < 5) return false;
  const int32_t l = loadInt32(v);
  if (l < 1 || static_cast<size_t>(l) > n - 4 || v[4 + l - 1] != 0) return false;
  text = {reinterpret_cast<const char*>(v + 4), static_cast<size_t>(l - 1)};
  return true;
}

// What does not fit (or has a type that does not exist).
constexpr size_t kMisfit = SIZE_MAX;

// How many bytes the value of `type` at `v` takes within `n` bytes, or
// kMisfit. The checks are the library iterator's: what it steps over, this
// steps over too.
size_t valueSize(uint8_t type, const uint8_t* v, size_t n) {
  auto fixed = [n](size_t size) { return size <= n ? size : kMisfit; };
  std::string_view text;
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64:
      return fixed(8);
    case BSON_TYPE_INT32:
      return fixed(4);
    case BSON_TYPE_BOOL:
      return n >= 1 && v[0] <= 1 ? 1 : kMisfit;
    case BSON_TYPE_OID:
      return fixed(12);
    case BSON_TYPE_DECIMAL128:
      return fixed(16);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      return readString(v, n, text) ? 4 + text.size() + 1 : kMisfit;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (n < 4) return kMisfit;
      const int32_t l = loadInt32(v);
      // (a length below 5 is stepped over; such a container renders as "[]")
      return l >= 0 && static_cast<size_t>(l) <= n ? static_cast<size_t>(l) : kMisfit;
    }
    case BSON_TYPE_BINARY: {
      if (n < 5) return kMisfit;
      const int32_t l = loadInt32(v);
      if (l < 0 || static_cast<size_t>(l) > n - 5) return kMisfit;
      // The old binary subtype holds its length a second time.
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED && (l < 4 || loadInt32(v + 5) != l - 4))
        return kMisfit;
      return 5 + static_cast<size_t>(l);
    }
    case BSON_TYPE_REGEX: {
      const int64_t pattern = cstringLength(v, n);
      if (pattern < 0) return kMisfit;
      const size_t at = static_cast<size_t>(pattern) + 1;
      const int64_t options = cstringLength(v + at, n - at);
      return options < 0 ? kMisfit : at + static_cast<size_t>(options) + 1;
    }
    case BSON_TYPE_DBPOINTER:
      return readString(v, n, text) && 4 + text.size() + 1 + 12 <= n ? 4 + text.size() + 1 + 12
                                                                     : kMisfit;
    case BSON_TYPE_CODEWSCOPE: {
      // int32 total, the code as a string (whose NUL is not looked at), the
      // scope document
      if (n < 14) return kMisfit;
      const int32_t total = loadInt32(v);
      const int32_t code = loadInt32(v + 4);
      if (total < 14 || static_cast<size_t>(total) > n || code < 1 || code > total - 13)
        return kMisfit;
      const size_t scope = 4 + 4 + static_cast<size_t>(code);
      const int32_t scope_len = loadInt32(v + scope);
      return scope_len >= 5 && scope + static_cast<size_t>(scope_len) == static_cast<size_t>(total)
                 ? static_cast<size_t>(total)
                 : kMisfit;
    }
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_MINKEY:
      return 0;
    default:
      return kMisfit;
  }
}

template <typename O>
void appendValue(uint8_t type, const uint8_t* v, size_t n, const char* limit, O& out);

// The length of the NUL-terminated name at `p`, within `n` bytes, or -1; `plain`
// tells whether it holds no byte to escape. The bytes up to `limit` may be read.
int64_t nameLength(const uint8_t* p, size_t n, const char* limit, bool& plain) {
  const std::string_view bytes(reinterpret_cast<const char*>(p), n);
  const size_t run = plainRun(bytes, 0, limit);
  plain = run < n && p[run] == 0;
  return plain ? static_cast<int64_t>(run) : cstringLength(p, n);
}

// A name for which a walk stops (null: none).
using StopAt = bool (*)(std::string_view name);

// The elements from `p` up to `end`, the last byte of their container, as
// appendItems writes them but without brackets. True when it stopped before an
// element whose name `stop` picks.
template <typename O>
bool appendElementsAt(const uint8_t* p, const uint8_t* end, bool document, StopAt stop,
                      const char* limit, O& out) {
  for (bool first = true; p < end; first = false) {
    const uint8_t type = *p;
    bool plain = false;
    const int64_t key_len = nameLength(p + 1, static_cast<size_t>(end - p - 1), limit, plain);
    if (key_len < 0) break;
    const uint8_t* v = p + 1 + key_len + 1;
    const size_t avail = static_cast<size_t>(end - v);
    const size_t size = valueSize(type, v, avail);
    if (size == kMisfit) break;
    const std::string_view name(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(key_len));
    if (stop != nullptr && stop(name)) return true;
    if (!document) {
      if (!first) out.Put(',');
      appendValue(type, v, size, limit, out);
    } else {
      if (plain) {
        out.PutKey(!first, name, readableInBlocks(name, limit));
      } else {
        if (!first) out.Put(',');
        out.Put('{');
        appendString(name, limit, out);
        out.Put(':');
      }
      appendValue(type, v, size, limit, out);
      out.Put('}');
    }
    p = v + size;
  }
  return false;
}

// The elements of the document whose bytes (length, elements, terminator) are
// `doc`, `n` of them, as a JSON array: of one-key objects for a document, of
// plain values for an array. Elements end before the last byte, whatever it
// holds.
template <typename O>
void appendItems(const uint8_t* doc, size_t n, bool document, const char* limit, O& out) {
  out.Put('[');
  if (n >= 5) (void)appendElementsAt(doc + 4, doc + n - 1, document, nullptr, limit, out);
  out.Put(']');
}

// The value of `type` in the `n` bytes at `v`, which valueSize measured.
template <typename O>
void appendValue(uint8_t type, const uint8_t* v, size_t n, const char* limit, O& out) {
  std::string_view text;
  switch (type) {
    case BSON_TYPE_DOUBLE: {
      double d;
      const uint64_t bits = base::LoadLE64(v);
      std::memcpy(&d, &bits, sizeof d);
      appendDouble(d, out);
      return;
    }
    case BSON_TYPE_UTF8:
      (void)readString(v, n, text);
      appendString(text, limit, out);
      return;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      appendItems(v, n, type == BSON_TYPE_DOCUMENT, limit, out);
      return;
    case BSON_TYPE_BINARY: {
      size_t len = n - 5;
      const uint8_t* data = v + 5;
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED) data += 4, len -= 4;
      out.Put(R"({"$binary":")"_lit);
      out.Via([&](std::string& s) {
        base::AppendBase64({reinterpret_cast<const char*>(data), len}, s);
      });
      out.Put(R"(","$type":")"_lit);
      appendHex2(v[4], out);
      out.Put("\"}"_lit);
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out.Put(R"({"$undefined":true})"_lit);
      return;
    case BSON_TYPE_OID:
      appendOid(v, out);
      return;
    case BSON_TYPE_BOOL:
      if (v[0] != 0) {
        out.Put("true"_lit);
      } else {
        out.Put("false"_lit);
      }
      return;
    case BSON_TYPE_DATE_TIME:
      out.Put(R"({"$date":{"$numberLong":")"_lit);
      appendInt(static_cast<int64_t>(base::LoadLE64(v)), out);
      out.Put("\"}}"_lit);
      return;
    case BSON_TYPE_NULL:
      out.Put("null"_lit);
      return;
    case BSON_TYPE_REGEX: {
      const char* pattern = reinterpret_cast<const char*>(v);
      const std::string_view pattern_text(pattern);
      out.Put(R"({"$regex":)"_lit);
      appendString(pattern_text, limit, out);
      out.Put(R"(,"$options":)"_lit);
      appendString(std::string_view(pattern + pattern_text.size() + 1), limit, out);
      out.Put('}');
      return;
    }
    case BSON_TYPE_DBPOINTER:
      (void)readString(v, n, text);
      out.Put(R"({"$dbPointer":{"$ref":)"_lit);
      appendString(text, limit, out);
      out.Put(R"(,"$id":)"_lit);
      appendOid(v + 4 + text.size() + 1, out);
      out.Put("}}"_lit);
      return;
    case BSON_TYPE_CODE:
      (void)readString(v, n, text);
      appendTaggedString("$code", text, limit, out);
      return;
    case BSON_TYPE_SYMBOL:
      (void)readString(v, n, text);
      appendTaggedString("$symbol", text, limit, out);
      return;
    case BSON_TYPE_CODEWSCOPE: {
      const auto code = static_cast<size_t>(loadInt32(v + 4));
      text = {reinterpret_cast<const char*>(v + 8), code - 1};
      const size_t scope = 4 + 4 + code;
      out.Put(R"({"$code":)"_lit);
      appendString(text, limit, out);
      out.Put(R"(,"$scope":)"_lit);
      if (v[n - 1] == 0) {
        appendItems(v + scope, n - scope, true, limit, out);
      } else {
        out.Put("[]"_lit);  // not one whole document
      }
      out.Put('}');
      return;
    }
    case BSON_TYPE_INT32:
      appendInt(loadInt32(v), out);
      return;
    case BSON_TYPE_TIMESTAMP:
      // the increment in the low four bytes, the seconds in the high four
      out.Put(R"({"$timestamp":{"t":)"_lit);
      appendInt(base::LoadLE32(v + 4), out);
      out.Put(R"(,"i":)"_lit);
      appendInt(base::LoadLE32(v), out);
      out.Put("}}"_lit);
      return;
    case BSON_TYPE_INT64:
      out.Put(R"({"$numberLong":")"_lit);
      appendInt(static_cast<int64_t>(base::LoadLE64(v)), out);
      out.Put("\"}"_lit);
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      dec.low = base::LoadLE64(v);
      dec.high = base::LoadLE64(v + 8);
      char dec_text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, dec_text);
      out.Put(R"({"$numberDecimal":")"_lit);
      out.PutPlain(std::string_view(dec_text));
      out.Put("\"}"_lit);
      return;
    }
    case BSON_TYPE_MAXKEY:
      out.Put(R"({"$maxKey":1})"_lit);
      return;
    case BSON_TYPE_MINKEY:
      out.Put(R"({"$minKey":1})"_lit);
      return;
    default:
      out.Put("null"_lit);
  }
}

// The elements, as AppendElementsJson writes them, through `out`.
template <typename O>
void appendElements(std::span<const Element> elements, base::ByteView within, O& out) {
  for (const Element& e : elements) {
    if (&e != elements.data()) out.Put(',');
    const std::string_view name = e.Name();
    const base::ByteView raw = e.Raw();
    const uint8_t* v = reinterpret_cast<const uint8_t*>(name.data() + name.size() + 1);
    const size_t avail = static_cast<size_t>(raw.data() + raw.size() - v);
    // what is rendered of this element may be read up to its end, or past it
    const char* const limit = reinterpret_cast<const char*>(
        within.empty() ? raw.data() + raw.size() : within.data() + within.size());
    out.Put('{');
    appendString(name, limit, out);
    out.Put(':');
    const size_t size = valueSize(e.Type(), v, avail);
    if (size == kMisfit) {
      out.Put("null"_lit);  // (not in a checked document)
    } else {
      appendValue(e.Type(), v, size, limit, out);
    }
    out.Put('}');
  }
}

}  // namespace

void AppendElementsJson(std::span<const Element> elements, std::string& text,
                        base::ByteView within) {
  StringTarget target(text);
  Out<StringTarget, false> out(target);
  appendElements(elements, within, out);
}

bool AppendJsonEscaped(std::string_view text, base::LineBuffer& line) {
  Out<base::LineBuffer, true> out(line);
  out.Put(text);
  return out.Ascii();
}

size_t BsonValueSize(uint8_t type, const uint8_t* v, size_t n) { return valueSize(type, v, n); }

Escaped AppendDocumentJsonEscaped(base::ByteView doc, size_t from, base::ByteView within,
                                  bool (*stop)(std::string_view name), base::LineBuffer& line) {
  Out<base::LineBuffer, true> out(line);
  const bool stopped =
      appendElementsAt(doc.data() + from, doc.data() + doc.size() - 1, true, stop,
                       reinterpret_cast<const char*>(within.data() + within.size()), out);
  if (stopped) return Escaped::kStopped;
  return out.Ascii() ? Escaped::kDone : Escaped::kNotAscii;
}

bool AppendElementsJsonEscaped(std::span<const Element> elements, base::ByteView within,
                               base::LineBuffer& line) {
  Out<base::LineBuffer, true> out(line);
  appendElements(elements, within, out);
  return out.Ascii();
}

}  // namespace nb::digest
