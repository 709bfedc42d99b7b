#include "nb-docdb-digest_json_line.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace nb::digest_tool {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied, which need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') continue;
    if (u >= 0x80) {
      // Not ASCII: the library's UTF-8 decoder decides what is kept and what
      // becomes U+FFFD. Traffic is nearly all ASCII, so this path is rare.
      out.resize(start);
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
      return;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonLine::Key(std::string_view key) {
  if (out_.back() != '{') out_.push_back(',');
  AppendJsonString(out_, key);
  out_.push_back(':');
}

JsonLine& JsonLine::Str(std::string_view key, std::string_view v) {
  Key(key);
  AppendJsonString(out_, v);
  return *this;
}

JsonLine& JsonLine::Int(std::string_view key, int64_t v) {
  Key(key);
  fmt::format_to(std::back_inserter(out_), "{}", v);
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
