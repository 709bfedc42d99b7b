// TCP sequence numbers are 32-bit counters that wrap: a connection that carries more
// than 4 GiB, or one whose initial number lies near 2^32, passes through 0. They are
// ordered by their signed distance (serial number arithmetic), so that 0xFFFFFFF0 comes
// before 0x10 in the same stream; two numbers compared this way must lie within 2^31 of
// each other, which holds for the segments of one turn.
#pragma once

#include <cstdint>

namespace nb::tcp {

// a comes before b.
inline bool SeqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The later of a and b.
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLess(a, b) ? b : a; }

}  // namespace nb::tcp
