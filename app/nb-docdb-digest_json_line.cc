#include "nb-docdb-digest_json_line.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_plain.h"

namespace nb::digest_tool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The library's own text for s: its UTF-8 decoder decides what is kept and
// what becomes U+FFFD.
void AppendThroughLibrary(std::string& out, std::string_view s) {
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  // Room for every byte escaped in two characters, plus the quotes: the common
  // escapes fit, and the rare six-character ones make room as they come. The
  // string's storage is the caller's reused line, so this rarely allocates.
  out.resize(start + 2 * s.size() + 2);
  char* p = out.data() + start;
  *p++ = '"';
  const char* in = s.data();
  const char* const end = in + s.size();
  while (in < end) {
    // Runs of plain ASCII, 8 bytes at a time: the whole block is copied (the
    // room allows it) and the part before its first special byte kept.
    while (end - in >= 8) {
      uint64_t v;
      std::memcpy(&v, in, 8);
      std::memcpy(p, in, 8);
      const uint64_t special = base::JsonSpecialBytes(v);
      if (special != 0) {
        const int plain = std::countr_zero(special) / 8;
        p += plain;
        in += plain;
        break;
      }
      p += 8;
      in += 8;
    }
    while (in < end && base::IsJsonPlain(static_cast<unsigned char>(*in))) *p++ = *in++;
    if (in == end) break;
    const auto u = static_cast<unsigned char>(*in++);
    if (u >= 0x80) {
      // Not ASCII: rare in traffic, so the whole string takes the library's path.
      out.resize(start);
      AppendThroughLibrary(out, s);
      return;
    }
    *p++ = '\\';
    switch (u) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default: {
        // \u00xx takes four characters more than its share of the room.
        const size_t at = static_cast<size_t>(p - out.data());
        out.resize(out.size() + 4);
        p = out.data() + at;
        const char esc[] = {'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        std::memcpy(p, esc, sizeof esc);
        p += sizeof esc;
      }
    }
  }
  *p++ = '"';
  out.resize(static_cast<size_t>(p - out.data()));
}

void JsonLine::Key(std::string_view key) {
  const bool first = out_.back() == '{';
  const size_t at = out_.size();
  out_.resize(at + !first + key.size() + 3);
  char* p = out_.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p = ':';
}

JsonLine& JsonLine::Str(std::string_view key, std::string_view v) {
  Key(key);
  AppendJsonString(out_, v);
  return *this;
}

JsonLine& JsonLine::Int(std::string_view key, int64_t v) {
  Key(key);
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonLine& JsonLine::Hex16(std::string_view key, uint64_t v) {
  Key(key);
  char buf[18] = {'"'};
  for (int i = 16; i > 0; --i, v >>= 4) buf[i] = kHex[v & 0xF];
  buf[17] = '"';
  out_.append(buf, sizeof buf);
  return *this;
}

JsonLine& JsonLine::Bool(std::string_view key, bool v) {
  Key(key);
  out_ += v ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::Tags(std::string_view key, const std::vector<digest::Tag>& tags) {
  Key(key);
  out_.push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out_.push_back(',');
    out_.push_back('[');
    AppendJsonString(out_, tags[i].Name);
    out_.push_back(',');
    AppendJsonString(out_, tags[i].Value);
    out_.push_back(']');
  }
  out_.push_back(']');
  return *this;
}

}  // namespace nb::digest_tool
