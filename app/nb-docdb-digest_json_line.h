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

#include "digest/tags.h"

namespace nb::digest_tool {

// Storage for lines, reused from one to the next: room is made without
// clearing it first (a std::string's resize would fill it with zeros).
class LineBuffer {
 public:
  // At least `n` writable bytes past the text; the text ends where SetEnd puts it.
  char* Room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(std::max(2 * buf_.size(), len_ + n));
    return buf_.data() + len_;
  }
  // `end`: a place in the room last made.
  void SetEnd(const char* end) { len_ = static_cast<size_t>(end - buf_.data()); }
  void Append(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  // Keeps the first `len` bytes of the text.
  void Cut(size_t len) { len_ = len; }
  void Clear() { len_ = 0; }
  std::string_view View() const { return {buf_.data(), len_}; }

 private:
  std::string buf_;  // its size is the room made so far
  size_t len_ = 0;   // the text
};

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
  char* Key(std::string_view key, size_t more) {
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
