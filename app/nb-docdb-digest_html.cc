/*
 * Escapes untrusted text for HTML and builds markup into one string. HtmlEscape replaces invalid
 * UTF-8 and control bytes as well as escaping markup characters. Html's methods append to out_ and
 * return *this for chaining. Tag writes an opening tag without its last bracket, so Open ends it
 * with ">" and Empty with "/>". Element is Open, Text and Close in a row.
 */
#include "nb-docdb-digest_html.h"

#include <cstdint>

#include "base/utf8.h"

namespace nb::digest_tool {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    // A byte at or above 0x80 starts a multibyte sequence. Example: "é" (C3 A9) has width 2 and is
    // copied as is, while a lone 0xFF has width 1 and becomes U+FFFD.
    if (c >= 0x80) {
      size_t width = 1;
      (void)base::DecodeRune(s.substr(i), width);
      // An invalid byte decodes with width 1; a valid sequence is kept as it is.
      out.append(width == 1 ? kReplacement : s.substr(i, width));
      i += width;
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
        // Other C0 control bytes, such as 0x00 or 0x1B, and DEL become U+FFFD. Only tab, newline
        // and carriage return pass through.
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

// The tag and attribute names are written unescaped; only the values go through HtmlEscape.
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
