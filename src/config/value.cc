#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/go_duration.h"
#include "base/go_float.h"

namespace nb::config {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  c = Lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Magnitude of an unsigned number text without sign. Underscores may only
// separate digits (a base prefix counts as a digit).
base::Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return base::Result<uint64_t>::Error(kParseError);
  unsigned base = 10;
  bool prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = Lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      prefix = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefix = true;
    }
  }
  if (s.empty() && base != 8) return base::Result<uint64_t>::Error(kParseError);
  uint64_t value = 0;
  bool range = false;
  char prev = prefix ? '0' : '^';  // '0' digit seen, '_' underscore, '^' start
  for (char c : s) {
    if (c == '_') {
      if (prev != '0') return base::Result<uint64_t>::Error(kParseError);
      prev = '_';
      continue;
    }
    int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return base::Result<uint64_t>::Error(kParseError);
    prev = '0';
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      range = true;
      continue;
    }
    value = value * base + static_cast<uint64_t>(d);
  }
  if (prev == '_') return base::Result<uint64_t>::Error(kParseError);
  if (range) return base::Result<uint64_t>::Error(kRangeError);
  return value;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseMagnitude(s);
  if (!mag.ok()) return mag.status();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*mag > kLimit) return base::Result<int64_t>::Error(kRangeError);
    return *mag == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*mag);
  }
  if (*mag >= kLimit) return base::Result<int64_t>::Error(kRangeError);
  return static_cast<int64_t>(*mag);
}

base::Result<uint64_t> ParseUint(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    return base::Result<uint64_t>::Error(kParseError);
  }
  return ParseMagnitude(text);
}

base::Result<double> ParseReal(std::string_view text) {
  std::string s(text);
  std::string lower;
  for (char c : s) lower += Lower(c);
  std::string_view unsigned_part = lower;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    negative = unsigned_part[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == "inf" || unsigned_part == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (unsigned_part == "nan") {
    if (lower[0] == '+' || lower[0] == '-') return base::Result<double>::Error(kParseError);
    return std::numeric_limits<double>::quiet_NaN();
  }
  // strtod would also take blanks, "nan(...)" and words; only digits, a
  // point, an exponent and hexadecimal forms are numbers here.
  for (char c : unsigned_part) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == 'x' || c == 'p' ||
          c == '+' || c == '-')) {
      return base::Result<double>::Error(kParseError);
    }
  }
  if (unsigned_part.empty()) return base::Result<double>::Error(kParseError);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return base::Result<double>::Error(kParseError);
  if (errno == ERANGE && std::isinf(v)) return base::Result<double>::Error(kRangeError);
  return v;
}

base::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return base::Result<bool>::Error(kParseError);
}

namespace {

template <typename T>
base::Status Store(T* var, base::Result<T> parsed) {
  if (!parsed.ok()) return parsed.status();
  *var = *std::move(parsed);
  return {};
}

}  // namespace

template <typename T>
base::Status BoundValue<T>::Set(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    *v_ = std::string(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Store(v_, ParseBool(text));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return Store(v_, ParseInt(text));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return Store(v_, ParseUint(text));
  } else if constexpr (std::is_same_v<T, double>) {
    return Store(v_, ParseReal(text));
  } else {
    // The duration parser's own text quotes the input; the option parser's
    // messages do that already.
    auto parsed = base::ParseDuration(text);
    if (!parsed.ok()) return base::Status::Error(kParseError);
    return Store(v_, std::move(parsed));
  }
}

template <typename T>
std::string BoundValue<T>::String() const {
  if constexpr (std::is_same_v<T, std::string>) {
    return *v_;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *v_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    return base::FormatFloatG(*v_);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return base::FormatDuration(*v_);
  } else {
    return std::to_string(*v_);
  }
}

template class BoundValue<std::string>;
template class BoundValue<bool>;
template class BoundValue<int64_t>;
template class BoundValue<uint64_t>;
template class BoundValue<double>;
template class BoundValue<std::chrono::nanoseconds>;

}  // namespace nb::config
