#include "nb-docdb-digest_json_line.h"

#include <array>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_plain.h"

namespace nb::digest_tool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The library's own text for s: its UTF-8 decoder decides what is kept and
// what becomes U+FFFD.
void AppendThroughLibrary(LineBuffer& out, std::string_view s) {
  out.Append(nlohmann::json(std::string(s))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The last bytes of a string, fewer than a block, from `in` to `end`: when
// all are plain, copies them to `p` (room for them all) as two words that
// overlap, the first and the last of the run, moving both past them.
bool plainTail(const char*& in, const char* end, char*& p) {
  const auto rest = static_cast<size_t>(end - in);
  if (rest >= 8) {
    uint64_t first;
    uint64_t last;
    std::memcpy(&first, in, 8);
    std::memcpy(&last, end - 8, 8);
    if ((base::JsonSpecialBytes(first) | base::JsonSpecialBytes(last)) != 0) return false;
    std::memcpy(p, &first, 8);
    std::memcpy(p + rest - 8, &last, 8);
  } else if (rest >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, in, 4);
    std::memcpy(&last, end - 4, 4);
    // (only the low four bytes are the string's)
    if (((base::JsonSpecialBytes(first) | base::JsonSpecialBytes(last)) & 0x80808080) != 0) {
      return false;
    }
    std::memcpy(p, &first, 4);
    std::memcpy(p + rest - 4, &last, 4);
  } else {
    return false;
  }
  p += rest;
  in = end;
  return true;
}

}  // namespace

void AppendJsonString(LineBuffer& out, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  // Room for every byte escaped in two characters, plus the quotes: the common
  // escapes fit, and the rare six-character ones make room as they come. The
  // room is the caller's reused line, so this rarely allocates.
  const size_t start = out.View().size();
  char* p = out.Room(2 * s.size() + 2);
  *p++ = '"';
  for (;;) {
    // Runs of plain ASCII, a block at a time: the whole block is copied (the
    // room allows it) and the part before its first special byte kept; the
    // last few bytes as two words, else one at a time.
    if (static_cast<size_t>(end - in) >= base::kJsonBlock) {
      std::memcpy(p, in, base::kJsonBlock);
      const auto special = base::JsonSpecialBlock(in);
      if (special == 0) {
        p += base::kJsonBlock;
        in += base::kJsonBlock;
        continue;
      }
      const size_t plain = base::FirstJsonSpecial(special);
      p += plain;
      in += plain;
    } else {
      if (plainTail(in, end, p)) break;
      while (in < end && base::IsJsonPlain(static_cast<unsigned char>(*in))) *p++ = *in++;
      if (in == end) break;
    }
    const auto u = static_cast<unsigned char>(*in++);
    if (u >= 0x80) {
      // Not ASCII: rare in traffic, so the whole string takes the library's path.
      out.Cut(start);
      AppendThroughLibrary(out, s);
      return;
    }
    if (const char e = base::kJsonShortEscape[u]; e != 0) {
      p[0] = '\\';
      p[1] = e;
      p += 2;
    } else {
      // \u00xx: four characters more than its share of the room.
      out.SetEnd(p);
      p = out.Room(6 + 2 * static_cast<size_t>(end - in) + 1);
      const char esc[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
      std::memcpy(p, esc, sizeof esc);
      p += sizeof esc;
    }
  }
  *p++ = '"';
  out.SetEnd(p);
}

JsonLine& JsonLine::Hex16(std::string_view key, uint64_t v) {
  char* p = Key(key, 18);
  *p = '"';
  for (int i = 16; i > 0; --i, v >>= 4) p[i] = kHex[v & 0xF];
  p[17] = '"';
  out_.SetEnd(p + 18);
  return *this;
}

JsonLine& JsonLine::Tags(std::string_view key, const std::vector<digest::Tag>& tags) {
  Key(key, 0);
  out_.Append("[");
  for (size_t i = 0; i < tags.size(); ++i) {
    out_.Append(i > 0 ? ",[" : "[");
    AppendJsonString(out_, tags[i].Name);
    out_.Append(",");
    AppendJsonString(out_, tags[i].Value);
    out_.Append("]");
  }
  out_.Append("]");
  return *this;
}

}  // namespace nb::digest_tool
