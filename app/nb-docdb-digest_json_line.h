// Query-event lines of nb-docdb-digest written straight into a buffer: the
// JSON library's object building cost more than decoding the event did. The
// text is byte for byte what the library prints for the same object.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_buffer.h"
#include "digest/tags.h"

namespace nb::digest_tool {

using base::LineBuffer;

// Appends s as a JSON string the way the JSON library writes it (control
// characters as \u00xx, UTF-8 as is, bad bytes as U+FFFD).
void AppendJsonString(LineBuffer& out, std::string_view s);

// One JSON object written field by field, ending with a newline. Keys are
// plain ASCII names, written as they are, in the order given: callers give
// them sorted, as the library's objects print.
class JsonLine {
 public:
  explicit JsonLine(LineBuffer& out) : out_(out) { out_.Append("{"); }
  JsonLine& Str(std::string_view key, std::string_view v) {
    Key(key, 0);
    AppendJsonString(out_, v);
    return *this;
  }
  // A string whose inside `append(out)` writes already escaped, returning
  // false when it cannot (having written nothing): the field is then left out
  // and false returned, for the caller to write it otherwise.
  template <typename F>
  bool StrEscapedBy(std::string_view key, F&& append) {
    const size_t start = out_.View().size();
    const bool first = first_;
    Key(key, 0);
    out_.Append("\"");
    if (!append(out_)) {
      out_.Cut(start);
      first_ = first;
      return false;
    }
    out_.Append("\"");
    return true;
  }
  JsonLine& Int(std::string_view key, int64_t v) {
    char* p = Key(key, 20);
    out_.SetEnd(std::to_chars(p, p + 20, v).ptr);
    return *this;
  }
  // v as a string of 16 lowercase hex digits.
  JsonLine& Hex16(std::string_view key, uint64_t v);
  JsonLine& Bool(std::string_view key, bool v) {
    char* p = Key(key, 5);
    std::memcpy(p, v ? "true" : "false", 5);
    out_.SetEnd(p + (v ? 4 : 5));
    return *this;
  }
  // Tags as an array of [name, value] pairs.
  JsonLine& Tags(std::string_view key, const std::vector<digest::Tag>& tags);
  void End() { out_.Append("}\n"); }

 private:
  // Writes `"key":` (after a comma unless it is the first) and returns the
  // place after it, with `more` bytes of room there.
  [[gnu::always_inline]] char* Key(std::string_view key, size_t more) {
    char* p = out_.Room(key.size() + 4 + more);
    *p = ',';
    p += !first_;
    first_ = false;
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    out_.SetEnd(p);
    return p;
  }

  LineBuffer& out_;
  bool first_ = true;
};

}  // namespace nb::digest_tool
