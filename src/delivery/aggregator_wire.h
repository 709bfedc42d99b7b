// The two wire forms the aggregator agent reads: text lines
// ("[host ]name value type") and binary frames (a 16-byte header followed by
// one record per observation, all integers big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "delivery/sample.h"

namespace nb::delivery {

// Frame capacities: one UDP datagram stays within 508 bytes so that it is
// never fragmented; a stream frame may hold up to 7735 bytes.
inline constexpr size_t kPacketFrameCap = 508;
inline constexpr size_t kStreamFrameCap = 7735;
inline constexpr size_t kFrameHeaderLen = 16;
// A record's name length travels in one byte.
inline constexpr size_t kMaxBinaryNameLen = 255;

// Appends one text line (without line feed) to `buf`. Fails with
// "unimplemented type X" for a type code other than c, d, g, t; `buf` is then
// left as it was.
base::Status EncodeObservation(const Observation& obs, std::string& buf);

// The value as the text protocol writes it: the fewest digits that read back
// as the same double, never an exponent.
std::string FormatPlainFloat(double v);
// The same, appended to `out`.
void AppendPlainFloat(std::string& out, double v);

// Encodes observations from the front of `obs` into one frame in `buf`
// (cleared first) of at most `cap` bytes, and returns how many it took: 0 when
// not even the first fits. Host and time stamp come from the first
// observation. A name longer than 255 bytes is cut to 255 bytes, so the
// metric still arrives under a stable (if shortened) name instead of
// corrupting the frame.
size_t EncodeObservationsBinbuf(std::span<const Observation> obs, size_t cap,
                                std::vector<uint8_t>& buf);

}  // namespace nb::delivery
