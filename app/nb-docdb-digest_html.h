// A small HTML (and inline SVG) writer for the capture report. Every text
// and attribute value goes through HtmlEscape, so texts taken from the
// traffic (query texts, digests, user names, error messages) can never become
// markup; only the report's own fixed markup is written raw.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace nb::digest_tool {

// Escapes & < > " ' for element content and quoted attribute values, and
// makes the text valid UTF-8 without control characters: each byte that is
// not part of valid UTF-8, and each control character other than tab,
// newline and carriage return, becomes U+FFFD.
std::string HtmlEscape(std::string_view s);

using HtmlAttrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Html {
 public:
  // <tag a="v"...>; attribute values are escaped.
  Html& Open(std::string_view tag, HtmlAttrs attrs = {});
  Html& Close(std::string_view tag);
  // <tag a="v".../>, for SVG shapes.
  Html& Empty(std::string_view tag, HtmlAttrs attrs = {});
  // Escaped text.
  Html& Text(std::string_view s);
  // <tag ...>escaped text</tag>.
  Html& Element(std::string_view tag, std::string_view text, HtmlAttrs attrs = {});
  // The report's own markup, written as is: never for text from the traffic.
  Html& Raw(std::string_view markup);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Tag(std::string_view tag, HtmlAttrs attrs);
  std::string out_;
};

}  // namespace nb::digest_tool
