// Bounds-checked views and readers over captured bytes. Every read checks the
// remaining length first; a short read leaves the reader where it was and
// reports failure, so decoders turn truncation into an error value instead of
// reading past a frame. None of these types owns memory: a view lives no longer
// than the buffer it points into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace nb::base {

using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Unchecked loads for callers that have already checked the length.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p + 4)} << 32 | LoadLE32(p);
}
inline uint64_t LoadBE64(const uint8_t* p) {
  return uint64_t{LoadBE32(p)} << 32 | LoadBE32(p + 4);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A forward cursor over a ByteView. Failed reads consume nothing.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  ByteView Rest() const { return data_.subspan(pos_); }

  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  bool ReadU8(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool ReadBE16(uint16_t& out) { return Load(2, out, LoadBE16); }
  bool ReadLE16(uint16_t& out) { return Load(2, out, LoadLE16); }
  bool ReadBE32(uint32_t& out) { return Load(4, out, LoadBE32); }
  bool ReadLE32(uint32_t& out) { return Load(4, out, LoadLE32); }
  bool ReadLE64(uint64_t& out) { return Load(8, out, LoadLE64); }
  bool ReadLE32(int32_t& out) {
    uint32_t u;
    if (!ReadLE32(u)) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  // A view of the next n bytes; fails without consuming when fewer remain.
  bool ReadBytes(size_t n, ByteView& out) {
    if (n > Remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A NUL-terminated string (the NUL is consumed, not returned).
  bool ReadCString(std::string_view& out) {
    const void* nul = std::memchr(data_.data() + pos_, 0, Remaining());
    if (nul == nullptr) return false;
    size_t n = static_cast<const uint8_t*>(nul) - (data_.data() + pos_);
    out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n + 1;
    return true;
  }

 private:
  template <typename U, typename F>
  bool Load(size_t n, U& out, F load) {
    if (Remaining() < n) return false;
    out = load(data_.data() + pos_);
    pos_ += n;
    return true;
  }

  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace nb::base
