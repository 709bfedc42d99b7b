#include "base/go_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace nb::base {

namespace {

// The shortest round-trip decimal digits of |v| and the position of the
// decimal point relative to them: |v| = 0.d1d2d3... x 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));  // "d.ddde+XX"
  size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return d;
}

std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string Fixed(const Digits& d, bool negative) {
  std::string out = negative ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  auto digit = [&](int i) { return i >= 0 && i < nd ? d.digits[static_cast<size_t>(i)] : '0'; };
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += digit(i);
  } else {
    out += '0';
  }
  if (nd > d.point) {
    out += '.';
    for (int i = d.point; i < nd; ++i) out += digit(i);
  }
  return out;
}

}  // namespace

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return Special(v);
  Digits d = ShortestDigits(v);
  const int exp = d.point - 1;
  if (exp >= -4 && exp < 6) return Fixed(d, std::signbit(v));
  std::string out = std::signbit(v) ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += std::string_view(d.digits).substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormatFloatF(double v) {
  if (!std::isfinite(v)) return Special(v);
  return Fixed(ShortestDigits(v), std::signbit(v));
}

}  // namespace nb::base
