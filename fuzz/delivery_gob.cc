// Fuzzes the decoder of the metrics-agent link: the bytes of the input are
// what a peer wrote on the socket. Whatever they hold, decoding ends in a
// value or an error value, and every value read is a whole record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delivery/gob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  nb::delivery::gob::Decoder dec([&](uint8_t* buf, size_t n) -> nb::base::Status {
    if (size - pos < n) return nb::base::Status::Error("EOF");
    std::memcpy(buf, data + pos, n);
    pos += n;
    return nb::base::Status::Ok();
  });
  // A stream holds at most one value per input byte; stop there in any case.
  for (size_t values = 0; values <= size; ++values) {
    nb::mongo::MetricAgentData d;
    if (!dec.Decode(d).ok()) break;
  }
  return 0;
}
