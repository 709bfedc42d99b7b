#include "base/go_duration.h"

#include <cstdint>
#include <optional>

namespace nb::base {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Writes the fraction of v / 10^prec (without trailing zeros, and without the
// point when it is zero) before `end`; returns the new start and v / 10^prec.
char* PutFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* PutInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

// The quoting of duration errors: printable ASCII stays (with the quote and
// backslash escaped); every other byte becomes \xHH.
std::string QuoteInput(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal integer; nullopt on overflow past 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits as an integer and its scale; digits beyond what
// fits are dropped (they cannot change a nanosecond count).
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // µs: micro sign, mu
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3600'000'000'000;
  return std::nullopt;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = d.count() < 0;
  auto u = static_cast<uint64_t>(d.count());
  if (neg) u = ~u + 1;  // also right for the most negative value

  if (u < 1000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      *--w = '\xb5';  // µ in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFraction(w, u, prec);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFraction(w, u, 9);
    w = PutInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return {w, end};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Result<std::chrono::nanoseconds>::Error("time: invalid duration " + QuoteInput(orig));
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    size_t before = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return invalid();
    bool pre = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, frac, scale);
      post = s.size() != before;
    }
    if (!pre && !post) return invalid();  // no digits, e.g. ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Result<std::chrono::nanoseconds>::Error("time: missing unit in duration " +
                                                     QuoteInput(orig));
    }
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return Result<std::chrono::nanoseconds>::Error("time: unknown unit " + QuoteInput(unit_text) +
                                                     " in duration " + QuoteInput(orig));
    }
    if (*v > kMaxMagnitude / *unit) return invalid();
    *v *= *unit;
    if (frac > 0) {
      // A double is exact to the nanosecond here: the largest fraction is
      // below one hour, 3.6e12 ns.
      *v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (*v > kMaxMagnitude) return invalid();
    }
    if (*v > kMaxMagnitude - total) return invalid();  // checked before adding: no wrap
    total += *v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace nb::base
