#include "digest/normalize.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "digest/process_settings.h"

namespace nb::digest {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) {
  // (lowering maps both cases onto one range; no other byte lands in it)
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26;
}

// Writes the eight bytes at `p` lowered at `out` when they are all letters;
// false, and nothing written, otherwise.
bool lowerEightLetters(const char* p, char* out) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = kOnes * 0x80;
  uint64_t x = 0;
  std::memcpy(&x, p, 8);
  if ((x & kHigh) != 0) return false;
  // Lowering maps both cases onto 'a'..'z' and no other byte into it; with
  // every byte below 0x80 the sums below carry into no other byte.
  const uint64_t lowered = x | (kOnes * 0x20);
  const uint64_t from_a = lowered + kOnes * (0x80 - 'a');        // high bit: >= 'a'
  const uint64_t past_z = lowered + kOnes * (0x80 - ('z' + 1));  // high bit: > 'z'
  if ((from_a & ~past_z & kHigh) != kHigh) return false;
  std::memcpy(out, &lowered, 8);
  return true;
}

bool endsWithCollapsiblePrefix(std::string_view written, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (written.ends_with(p)) return true;
  }
  return false;
}

}  // namespace

bool IsSeparator(char c) { return c == '$' || c == '-' || c == '.' || c == ':' || c == '_'; }

size_t skipHex(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && isHex(b[i])) ++i;
  if (i < b.size() && isLetter(b[i])) return 0;
  return i;
}

size_t WriteDigestString(std::string_view s, char* out) {
  const std::vector<std::string>& prefixes = Settings().collapsible_prefixes;
  size_t n = 0;
  // after_sep: the previous byte written was a separator, so a hexadecimal run
  // starting here is an identifier and collapses to "?".
  bool after_sep = false;
  size_t i = 0;
  while (i < s.size()) {
    if (!after_sep) {
      // A run of letters, lowered, eight at a time while they last: most of
      // a name.
      while (s.size() - i >= 8 && lowerEightLetters(s.data() + i, out + n)) {
        i += 8;
        n += 8;
      }
      while (i < s.size() && isLetter(s[i])) out[n++] = static_cast<char>(s[i++] | 0x20);
      if (i == s.size()) break;
    }
    const char c = s[i];
    if (after_sep && !IsSeparator(c)) {
      const size_t k = skipHex(s.substr(i));
      if (k > 0) {
        out[n++] = '?';
        i += k;
        after_sep = i < s.size() && IsSeparator(s[i]);
        continue;
      }
    }
    if (isLetter(c)) {
      out[n++] = static_cast<char>(c | 0x20);
      after_sep = false;
    } else if (IsSeparator(c)) {
      out[n++] = c;
      // (before the last byte, so there is room for the "?")
      if (i + 1 < s.size() && endsWithCollapsiblePrefix({out, n}, prefixes)) {
        out[n++] = '?';
        return n;
      }
      // A leading "_" (as in "_id") starts a word rather than ending one.
      if (!(c == '_' && n == 1)) after_sep = true;
    } else {
      if (n == 0 || out[n - 1] != '?') out[n++] = '?';
      return n;
    }
    ++i;
  }
  return n;
}

void AppendDigestString(std::string_view s, std::string& out) {
  // Written in a buffer and appended at once: a name is short.
  std::array<char, 256> stack;
  std::string heap;
  char* buf = stack.data();
  if (s.size() > stack.size()) {
    heap.resize(s.size());
    buf = heap.data();
  }
  out.append(buf, WriteDigestString(s, buf));
}

std::string DigestString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendDigestString(s, out);
  return out;
}

}  // namespace nb::digest
