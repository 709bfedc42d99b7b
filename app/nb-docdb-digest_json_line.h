// Query-event lines of nb-docdb-digest written straight into a string: the
// JSON library's object building cost more than decoding the event did. The
// text is byte for byte what the library prints for the same object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/tags.h"

namespace nb::digest_tool {

// Appends s as a JSON string the way the JSON library writes it (control
// characters as \u00xx, UTF-8 as is, bad bytes as U+FFFD).
void AppendJsonString(std::string& out, std::string_view s);

// One JSON object written field by field, ending with a newline. Keys are
// plain ASCII names, written as they are, in the order given: callers give
// them sorted, as the library's objects print.
class JsonLine {
 public:
  explicit JsonLine(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonLine& Str(std::string_view key, std::string_view v);
  JsonLine& Int(std::string_view key, int64_t v);
  // v as a string of 16 lowercase hex digits.
  JsonLine& Hex16(std::string_view key, uint64_t v);
  JsonLine& Bool(std::string_view key, bool v);
  // Tags as an array of [name, value] pairs.
  JsonLine& Tags(std::string_view key, const std::vector<digest::Tag>& tags);
  void End() { out_ += "}\n"; }

 private:
  void Key(std::string_view key);
  std::string& out_;
};

}  // namespace nb::digest_tool
