#include "base/go_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace nb::base {

namespace {

// The shortest round-trip decimal digits of |v| (at most 17) and the position
// of the decimal point relative to them: |v| = 0.d1d2d3... x 10^point.
struct Digits {
  char digits[24];
  int count = 0;
  int point = 0;

  [[nodiscard]] std::string_view View() const { return {digits, static_cast<size_t>(count)}; }
};

Digits ShortestDigits(double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // "d.ddde+XX" or "de-XXX"
  Digits d;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative = *p++ == '-';
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  d.point = (negative ? -exp : exp) + 1;
  return d;
}

bool AppendSpecial(double v, std::string& out) {
  if (std::isfinite(v)) return false;
  if (std::isnan(v)) {
    out.append("NaN");
  } else {
    out.append(v > 0 ? "+Inf" : "-Inf");
  }
  return true;
}

void AppendFixed(const Digits& d, bool negative, std::string& out) {
  if (negative) out.push_back('-');
  const std::string_view digits = d.View();
  if (d.point <= 0) {
    out.push_back('0');
  } else if (d.point <= d.count) {
    out.append(digits.substr(0, static_cast<size_t>(d.point)));
  } else {
    out.append(digits).append(static_cast<size_t>(d.point - d.count), '0');
  }
  if (d.count > d.point) {
    out.push_back('.');
    if (d.point < 0) {
      out.append(static_cast<size_t>(-d.point), '0').append(digits);
    } else {
      out.append(digits.substr(static_cast<size_t>(d.point)));
    }
  }
}

// The 'f' form of |v| when it has at most 8 decimals and fewer than 16
// digits (prices, amounts, ratios), found without the general shortest-digits
// search: the fewest decimals k for which an integer c makes c / 10^k read
// back as |v|. The integer nearest |v| * 10^k (off by at most one, the product
// being rounded) and its neighbours are tried; when two of them read back the
// general search decides which is closest. False when there is no such form.
bool AppendFewDecimals(double v, std::string& out) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e15)) return false;
  for (int k = 0; k < 9; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 1e15) return false;
    const auto nearest = static_cast<int64_t>(scaled + 0.5);
    int64_t found = 0;
    for (int64_t c = nearest - 1; c <= nearest + 1; ++c) {
      if (c <= 0 || static_cast<double>(c) / kPow10[k] != a) continue;
      if (found != 0) return false;
      found = c;
    }
    if (found == 0) continue;
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, found).ptr;
    const int n = static_cast<int>(end - buf);
    if (std::signbit(v)) out.push_back('-');
    if (n > k) {
      out.append(buf, static_cast<size_t>(n - k));
    } else {
      out.push_back('0');
    }
    if (k > 0) {
      out.push_back('.');
      if (n < k) out.append(static_cast<size_t>(k - n), '0');
      out.append(end - std::min(n, k), static_cast<size_t>(std::min(n, k)));
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendFloatG(double v, std::string& out) {
  if (AppendSpecial(v, out)) return;
  const Digits d = ShortestDigits(v);
  const int exp = d.point - 1;
  if (exp >= -4 && exp < 6) {
    AppendFixed(d, std::signbit(v), out);
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.View().substr(1));
  }
  out.append(exp < 0 ? "e-" : "e+");
  const int a = std::abs(exp);
  if (a < 10) out.push_back('0');
  char buf[8];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, a).ptr);
}

void AppendFloatF(double v, std::string& out) {
  if (AppendSpecial(v, out) || AppendFewDecimals(v, out)) return;
  AppendFixed(ShortestDigits(v), std::signbit(v), out);
}

std::string FormatFloatG(double v) {
  std::string out;
  AppendFloatG(v, out);
  return out;
}

std::string FormatFloatF(double v) {
  std::string out;
  AppendFloatF(v, out);
  return out;
}

}  // namespace nb::base
