/*
 * Writes the two wire forms: text lines appended to a string, and binary frames built in a byte
 * vector. Text values go through AppendPlainFloat, which formats whole numbers as integers and all
 * other values in fixed notation. Binary encoding first measures how many observations fit the
 * cap, then writes the header and the records into a buffer already sized to the total.
 */
#include "delivery/aggregator_wire.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "base/bytes.h"

namespace nb::delivery {

void AppendPlainFloat(std::string& out, double v) {
  // NaN and the infinities have no digits in fixed notation, so they are written as words.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation without a precision is the shortest round-trip form; a
  // double never needs more than ~330 characters that way. A whole number
  // below 2^53 (every count) reads that way as its integer digits, which the
  // integer formatter writes several times faster; -0 keeps its sign.
  char buf[400];
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  std::to_chars_result res;
  if (std::fabs(v) < kExactIntegers && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, res.ptr);
}

std::string FormatPlainFloat(double v) {
  std::string s;
  AppendPlainFloat(s, v);
  return s;
}

base::Status EncodeObservation(const Observation& obs, std::string& buf) {
  // The type is checked before anything is appended, which is what leaves buf unchanged on
  // failure.
  if (obs.type != 'c' && obs.type != 'd' && obs.type != 'g' && obs.type != 't') {
    return base::Status::Error(std::string("unimplemented type ") + obs.type);
  }
  // Host 0 means no host field, so the line starts with the name.
  if (obs.host != 0) {
    char host[24];
    buf.append(host, std::to_chars(host, host + sizeof host, obs.host).ptr);
    buf += ' ';
  }
  buf += obs.name;
  buf += ' ';
  if (obs.type == 't') {
    // A timing value is divided by 1000 and marked with "us": 1500 becomes "1.5us".
    AppendPlainFloat(buf, obs.value / 1000);
    buf += "us";
  } else {
    AppendPlainFloat(buf, obs.value);
  }
  buf += ' ';
  buf += obs.type;
  return base::Status::Ok();
}

size_t EncodeObservationsBinbuf(std::span<const Observation> obs, size_t cap,
                                std::vector<uint8_t>& buf) {
  buf.clear();
  if (obs.empty() || cap < kFrameHeaderLen) return 0;
  size_t total = kFrameHeaderLen;
  size_t n = 0;
  for (const Observation& o : obs) {
    // The first pass only measures. Each record takes 10 bytes plus its name, cut to 255, and the
    // pass stops at the first record that would go past cap, without trying any shorter ones after
    // it.
    size_t rec = 10 + std::min(o.name.size(), kMaxBinaryNameLen);
    if (total + rec > cap) break;
    total += rec;
    ++n;
  }
  if (n == 0) return 0;
  buf.resize(total);
  uint8_t* p = buf.data();
  // Header: bytes 0-1 hold the total frame length, 2-3 the record count, 4-11 the host and 12-15
  // the time stamp.
  p[0] = static_cast<uint8_t>(total >> 8);
  p[1] = static_cast<uint8_t>(total);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  base::StoreBE64(p + 4, obs[0].host);
  base::StoreBE32(p + 12, obs[0].timestamp);
  p += kFrameHeaderLen;
  for (size_t i = 0; i < n; ++i) {
    const Observation& o = obs[i];
    size_t len = std::min(o.name.size(), kMaxBinaryNameLen);
    // Record: the bits of the IEEE-754 value in 8 bytes, then the type code, the name length and
    // the name bytes.
    base::StoreBE64(p, std::bit_cast<uint64_t>(o.value));
    p[8] = static_cast<uint8_t>(o.type);
    p[9] = static_cast<uint8_t>(len);
    std::copy_n(o.name.data(), len, p + 10);
    p += 10 + len;
  }
  return n;
}

}  // namespace nb::delivery
