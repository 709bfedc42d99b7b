#include "nb-docdb-digest_html.h"

#include <cstdint>

namespace nb::digest_tool {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const uint8_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += kReplacement;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

void Html::Tag(std::string_view tag, HtmlAttrs attrs) {
  out_.push_back('<');
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    out_.push_back(' ');
    out_ += name;
    out_ += "=\"";
    out_ += HtmlEscape(value);
    out_.push_back('"');
  }
}

Html& Html::Open(std::string_view tag, HtmlAttrs attrs) {
  Tag(tag, attrs);
  out_.push_back('>');
  return *this;
}

Html& Html::Close(std::string_view tag) {
  out_ += "</";
  out_ += tag;
  out_.push_back('>');
  return *this;
}

Html& Html::Empty(std::string_view tag, HtmlAttrs attrs) {
  Tag(tag, attrs);
  out_ += "/>";
  return *this;
}

Html& Html::Text(std::string_view s) {
  out_ += HtmlEscape(s);
  return *this;
}

Html& Html::Element(std::string_view tag, std::string_view text, HtmlAttrs attrs) {
  return Open(tag, attrs).Text(text).Close(tag);
}

Html& Html::Raw(std::string_view markup) {
  out_ += markup;
  return *this;
}

}  // namespace nb::digest_tool
