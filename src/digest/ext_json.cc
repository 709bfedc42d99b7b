#include "digest/ext_json.h"

#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/go_float.h"
#include "base/utf8.h"

namespace nb::digest {
namespace {

void appendValue(const bson_iter_t& it, std::string& out);

// Whether a byte below 0x80 goes into a JSON string as it is.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Two lowercase hex digits.
void appendHex2(uint8_t b, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char hex[] = {kHex[b >> 4], kHex[b & 0xF]};
  out.append(hex, sizeof hex);
}

void appendString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escaping (most strings are one such run) go
    // out in one copy.
    size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = 0;
      // An invalid sequence decodes as the replacement character one byte wide; an
      // encoded U+FFFD is three bytes wide and stays as it is.
      if (base::DecodeRune(s.substr(i), len) == base::kRuneError && len == 1) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // the other control characters
        out.append("\\u00");
        appendHex2(c, out);
    }
    ++i;
  }
  out.push_back('"');
}

// Appends an integer in decimal.
template <typename Int>
void appendInt(Int v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Shortest text that reads back as the same double: plain decimals for
// magnitudes from 1e-6 up to 1e21 (1.2345e20 is "123450000000000000000"),
// exponent form outside, with no leading zero in a negative exponent ("1e+21",
// "1e-7"). JSON has no NaN or infinity, so those take {"$numberDouble":...}.
void appendDouble(double d, std::string& out) {
  if (std::isnan(d)) {
    out.append(R"({"$numberDouble":"NaN"})");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})");
    return;
  }
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    base::AppendFloatF(d, out);
    return;
  }
  const size_t start = out.size();
  base::AppendFloatG(d, out);
  if (const size_t e = out.find("e-0", start); e != std::string::npos) out.erase(e + 2, 1);
}

// {"<tag>":"<text>"}
void appendTaggedString(std::string_view tag, std::string_view text, std::string& out) {
  out.append("{\"").append(tag).append("\":");
  appendString(text, out);
  out.push_back('}');
}

void appendOid(const bson_oid_t* oid, std::string& out) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  out.append(R"({"$oid":")").append(hex).append("\"}");
}

// An element as a one-key object.
void appendMember(const bson_iter_t& it, std::string& out) {
  out.push_back('{');
  appendString({bson_iter_key(&it), bson_iter_key_len(&it)}, out);
  out.push_back(':');
  appendValue(it, out);
  out.push_back('}');
}

// The rest of `it` as a JSON array: of one-key objects for a document, of
// plain values for an array.
void appendItems(bson_iter_t& it, bool document, std::string& out) {
  out.push_back('[');
  for (bool first = true; bson_iter_next(&it); first = false) {
    if (!first) out.push_back(',');
    if (document) {
      appendMember(it, out);
    } else {
      appendValue(it, out);
    }
  }
  out.push_back(']');
}

void appendContainer(const bson_iter_t& it, bool document, std::string& out) {
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) {
    out.append("[]");
    return;
  }
  appendItems(child, document, out);
}

// The scope of code-with-scope is a document like any other.
void appendScope(const uint8_t* scope, uint32_t len, std::string& out) {
  bson_iter_t it;
  if (scope == nullptr || !bson_iter_init_from_data(&it, scope, len)) {
    out.append("[]");
    return;
  }
  appendItems(it, true, out);
}

void appendValue(const bson_iter_t& it, std::string& out) {
  uint32_t len = 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      appendDouble(bson_iter_double(&it), out);
      return;
    case BSON_TYPE_UTF8: {
      const char* s = bson_iter_utf8(&it, &len);
      appendString({s, len}, out);
      return;
    }
    case BSON_TYPE_DOCUMENT:
      appendContainer(it, true, out);
      return;
    case BSON_TYPE_ARRAY:
      appendContainer(it, false, out);
      return;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      out.append(R"({"$binary":")");
      base::AppendBase64({reinterpret_cast<const char*>(data), len}, out);
      out.append(R"(","$type":")");
      appendHex2(static_cast<uint8_t>(subtype), out);
      out.append("\"}");
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out.append(R"({"$undefined":true})");
      return;
    case BSON_TYPE_OID:
      appendOid(bson_iter_oid(&it), out);
      return;
    case BSON_TYPE_BOOL:
      out.append(bson_iter_bool(&it) ? "true" : "false");
      return;
    case BSON_TYPE_DATE_TIME:
      out.append(R"({"$date":{"$numberLong":")");
      appendInt(bson_iter_date_time(&it), out);
      out.append("\"}}");
      return;
    case BSON_TYPE_NULL:
      out.append("null");
      return;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out.append(R"({"$regex":)");
      appendString(pattern, out);
      out.append(R"(,"$options":)");
      appendString(options, out);
      out.push_back('}');
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &collection, &oid);
      out.append(R"({"$dbPointer":{"$ref":)");
      appendString({collection, len}, out);
      out.append(R"(,"$id":)");
      appendOid(oid, out);
      out.append("}}");
      return;
    }
    case BSON_TYPE_CODE: {
      const char* code = bson_iter_code(&it, &len);
      appendTaggedString("$code", {code, len}, out);
      return;
    }
    case BSON_TYPE_SYMBOL: {
      const char* symbol = bson_iter_symbol(&it, &len);
      appendTaggedString("$symbol", {symbol, len}, out);
      return;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      out.append(R"({"$code":)");
      appendString({code, len}, out);
      out.append(R"(,"$scope":)");
      appendScope(scope, scope_len, out);
      out.push_back('}');
      return;
    }
    case BSON_TYPE_INT32:
      appendInt(bson_iter_int32(&it), out);
      return;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t i = 0;
      bson_iter_timestamp(&it, &t, &i);
      out.append(R"({"$timestamp":{"t":)");
      appendInt(t, out);
      out.append(R"(,"i":)");
      appendInt(i, out);
      out.append("}}");
      return;
    }
    case BSON_TYPE_INT64:
      out.append(R"({"$numberLong":")");
      appendInt(bson_iter_int64(&it), out);
      out.append("\"}");
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      char text[BSON_DECIMAL128_STRING];
      bson_iter_decimal128(&it, &dec);
      bson_decimal128_to_string(&dec, text);
      out.append(R"({"$numberDecimal":")").append(text).append("\"}");
      return;
    }
    case BSON_TYPE_MAXKEY:
      out.append(R"({"$maxKey":1})");
      return;
    case BSON_TYPE_MINKEY:
      out.append(R"({"$minKey":1})");
      return;
    case BSON_TYPE_EOD:
      break;
  }
  out.append("null");
}

}  // namespace

void AppendElementsJson(std::span<const Element> elements, std::string& out) {
  for (const Element& e : elements) {
    if (&e != elements.data()) out.push_back(',');
    appendMember(e.Iter(), out);
  }
}

}  // namespace nb::digest
