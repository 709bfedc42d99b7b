// Storage for a text rebuilt again and again (a line, then the next): room is
// made without clearing it first (a std::string's resize would fill it with
// zeros), and writers fill it through a pointer.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace nb::base {

class LineBuffer {
 public:
  // At least `n` writable bytes past the text; the text ends where SetEnd puts it.
  char* Room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(std::max(2 * buf_.size(), len_ + n));
    return buf_.data() + len_;
  }
  // How many bytes past the text the room last made holds.
  size_t Spare() const { return buf_.size() - len_; }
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

}  // namespace nb::base
