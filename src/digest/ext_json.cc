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

// The text being written. The string's whole capacity is opened for writing
// and cut back to what was written when the writer goes, so that each piece
// costs a bounds check and a copy instead of a call into std::string.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), len_(s.size()) { open(0); }
  ~Out() { s_.resize(len_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void Put(char c) {
    need(1);
    buf_[len_++] = c;
  }
  void Put(std::string_view v) {
    need(v.size());
    std::memcpy(buf_ + len_, v.data(), v.size());
    len_ += v.size();
  }
  // `v` between double quotes.
  void PutQuoted(std::string_view v) {
    need(v.size() + 2);
    buf_[len_] = '"';
    std::memcpy(buf_ + len_ + 1, v.data(), v.size());
    buf_[len_ + 1 + v.size()] = '"';
    len_ += v.size() + 2;
  }
  // Writes what `append` appends to a string (through a scratch string kept
  // for the writer's life), for writers that append to one.
  template <typename F>
  void Via(F&& append) {
    scratch_.clear();
    append(scratch_);
    Put(scratch_);
  }

 private:
  void need(size_t n) {
    if (cap_ - len_ < n) open(n);
  }
  // Makes at least `n` bytes past the text writable.
  void open(size_t n) {
    const size_t want = len_ + n;
    s_.resize(want <= s_.capacity() ? s_.capacity() : std::max(want, 2 * s_.capacity()));
    buf_ = s_.data();
    cap_ = s_.size();
  }

  std::string& s_;
  char* buf_ = nullptr;
  size_t len_;      // what has been written
  size_t cap_ = 0;  // what may be written without growing
  std::string scratch_;
};

// Two lowercase hex digits.
void appendHex2(uint8_t b, Out& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char hex[] = {kHex[b >> 4], kHex[b & 0xF]};
  out.Put({hex, sizeof hex});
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

void appendString(std::string_view s, Out& out) {
  size_t i = plainRun(s, 0);
  if (i == s.size()) {  // most strings
    out.PutQuoted(s);
    return;
  }
  out.Put('"');
  out.Put(s.substr(0, i));
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80) {
      // An invalid sequence decodes as the replacement character one byte wide; an
      // encoded U+FFFD is three bytes wide and stays as it is.
      if (base::DecodeRune(s.substr(i), len) == base::kRuneError && len == 1) {
        out.Put("\\ufffd");
      } else {
        out.Put(s.substr(i, len));
      }
    } else {
      switch (c) {
        case '"':
          out.Put("\\\"");
          break;
        case '\\':
          out.Put("\\\\");
          break;
        case '\n':
          out.Put("\\n");
          break;
        case '\r':
          out.Put("\\r");
          break;
        case '\t':
          out.Put("\\t");
          break;
        default:  // the other control characters
          out.Put("\\u00");
          appendHex2(c, out);
      }
    }
    i += len;
    // the run of bytes that need no escaping up to the next that does
    const size_t run = plainRun(s, i);
    out.Put(s.substr(i, run - i));
    i = run;
  }
  out.Put('"');
}

// Appends an integer in decimal.
template <typename Int>
void appendInt(Int v, Out& out) {
  char buf[24];
  out.Put({buf, std::to_chars(buf, buf + sizeof buf, v).ptr});
}

// Shortest text that reads back as the same double: plain decimals for
// magnitudes from 1e-6 up to 1e21 (1.2345e20 is "123450000000000000000"),
// exponent form outside, with no leading zero in a negative exponent ("1e+21",
// "1e-7"). JSON has no NaN or infinity, so those take {"$numberDouble":...}.
void appendDouble(double d, Out& out) {
  if (std::isnan(d)) {
    out.Put(R"({"$numberDouble":"NaN"})");
    return;
  }
  if (std::isinf(d)) {
    out.Put(d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})");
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
void appendTaggedString(std::string_view tag, std::string_view text, Out& out) {
  out.Put("{\"");
  out.Put(tag);
  out.Put("\":");
  appendString(text, out);
  out.Put('}');
}

void appendOid(const uint8_t* bytes, Out& out) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes, sizeof oid.bytes);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  out.Put(R"({"$oid":")");
  out.Put(std::string_view(hex, 24));
  out.Put("\"}");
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

void appendValue(uint8_t type, const uint8_t* v, size_t n, Out& out);

// The elements of the document whose bytes (length, elements, terminator) are
// `doc`, `n` of them, as a JSON array: of one-key objects for a document, of
// plain values for an array. Elements end before the last byte, whatever it
// holds.
void appendItems(const uint8_t* doc, size_t n, bool document, Out& out) {
  out.Put('[');
  if (n >= 5) {
    const uint8_t* p = doc + 4;
    const uint8_t* const end = doc + n - 1;
    for (bool first = true; p < end; first = false) {
      const uint8_t type = *p;
      const int64_t key_len = cstringLength(p + 1, static_cast<size_t>(end - p - 1));
      if (key_len < 0) break;
      const uint8_t* v = p + 1 + key_len + 1;
      const size_t avail = static_cast<size_t>(end - v);
      const size_t size = valueSize(type, v, avail);
      if (size == kMisfit) break;
      if (!first) out.Put(',');
      if (document) {
        out.Put('{');
        appendString({reinterpret_cast<const char*>(p + 1), static_cast<size_t>(key_len)}, out);
        out.Put(':');
        appendValue(type, v, size, out);
        out.Put('}');
      } else {
        appendValue(type, v, size, out);
      }
      p = v + size;
    }
  }
  out.Put(']');
}

// The value of `type` in the `n` bytes at `v`, which valueSize measured.
void appendValue(uint8_t type, const uint8_t* v, size_t n, Out& out) {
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
      appendString(text, out);
      return;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      appendItems(v, n, type == BSON_TYPE_DOCUMENT, out);
      return;
    case BSON_TYPE_BINARY: {
      size_t len = n - 5;
      const uint8_t* data = v + 5;
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED) data += 4, len -= 4;
      out.Put(R"({"$binary":")");
      out.Via([&](std::string& s) {
        base::AppendBase64({reinterpret_cast<const char*>(data), len}, s);
      });
      out.Put(R"(","$type":")");
      appendHex2(v[4], out);
      out.Put("\"}");
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out.Put(R"({"$undefined":true})");
      return;
    case BSON_TYPE_OID:
      appendOid(v, out);
      return;
    case BSON_TYPE_BOOL:
      out.Put(v[0] != 0 ? "true" : "false");
      return;
    case BSON_TYPE_DATE_TIME:
      out.Put(R"({"$date":{"$numberLong":")");
      appendInt(static_cast<int64_t>(base::LoadLE64(v)), out);
      out.Put("\"}}");
      return;
    case BSON_TYPE_NULL:
      out.Put("null");
      return;
    case BSON_TYPE_REGEX: {
      const char* pattern = reinterpret_cast<const char*>(v);
      const std::string_view pattern_text(pattern);
      out.Put(R"({"$regex":)");
      appendString(pattern_text, out);
      out.Put(R"(,"$options":)");
      appendString(std::string_view(pattern + pattern_text.size() + 1), out);
      out.Put('}');
      return;
    }
    case BSON_TYPE_DBPOINTER:
      (void)readString(v, n, text);
      out.Put(R"({"$dbPointer":{"$ref":)");
      appendString(text, out);
      out.Put(R"(,"$id":)");
      appendOid(v + 4 + text.size() + 1, out);
      out.Put("}}");
      return;
    case BSON_TYPE_CODE:
      (void)readString(v, n, text);
      appendTaggedString("$code", text, out);
      return;
    case BSON_TYPE_SYMBOL:
      (void)readString(v, n, text);
      appendTaggedString("$symbol", text, out);
      return;
    case BSON_TYPE_CODEWSCOPE: {
      const auto code = static_cast<size_t>(loadInt32(v + 4));
      text = {reinterpret_cast<const char*>(v + 8), code - 1};
      const size_t scope = 4 + 4 + code;
      out.Put(R"({"$code":)");
      appendString(text, out);
      out.Put(R"(,"$scope":)");
      if (v[n - 1] == 0) {
        appendItems(v + scope, n - scope, true, out);
      } else {
        out.Put("[]");  // not one whole document
      }
      out.Put('}');
      return;
    }
    case BSON_TYPE_INT32:
      appendInt(loadInt32(v), out);
      return;
    case BSON_TYPE_TIMESTAMP:
      // the increment in the low four bytes, the seconds in the high four
      out.Put(R"({"$timestamp":{"t":)");
      appendInt(base::LoadLE32(v + 4), out);
      out.Put(R"(,"i":)");
      appendInt(base::LoadLE32(v), out);
      out.Put("}}");
      return;
    case BSON_TYPE_INT64:
      out.Put(R"({"$numberLong":")");
      appendInt(static_cast<int64_t>(base::LoadLE64(v)), out);
      out.Put("\"}");
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      dec.low = base::LoadLE64(v);
      dec.high = base::LoadLE64(v + 8);
      char dec_text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, dec_text);
      out.Put(R"({"$numberDecimal":")");
      out.Put(std::string_view(dec_text));
      out.Put("\"}");
      return;
    }
    case BSON_TYPE_MAXKEY:
      out.Put(R"({"$maxKey":1})");
      return;
    case BSON_TYPE_MINKEY:
      out.Put(R"({"$minKey":1})");
      return;
    default:
      out.Put("null");
  }
}

}  // namespace

void AppendElementsJson(std::span<const Element> elements, std::string& text) {
  Out out(text);
  for (const Element& e : elements) {
    if (&e != elements.data()) out.Put(',');
    const std::string_view name = e.Name();
    const base::ByteView raw = e.Raw();
    const uint8_t* v = reinterpret_cast<const uint8_t*>(name.data() + name.size() + 1);
    const size_t avail = static_cast<size_t>(raw.data() + raw.size() - v);
    out.Put('{');
    appendString(name, out);
    out.Put(':');
    const size_t size = valueSize(e.Type(), v, avail);
    if (size == kMisfit) {
      out.Put("null");  // (not in a checked document)
    } else {
      appendValue(e.Type(), v, size, out);
    }
    out.Put('}');
  }
}

}  // namespace nb::digest
