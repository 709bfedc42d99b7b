// A TCP segment as the reassembly holds it: the decoded record plus, once it is kept
// beyond the frame callback, a private copy of its payload.
//
// A segment fresh from the capture loop is a view (`Saved` false): its payload lies in
// libpcap's buffer and is valid only during the callback. Save() copies the payload
// into storage the segment owns and sets `Saved`; moving a saved segment keeps its
// payload where it is, so views of it stay valid.
#pragma once

#include <cstdint>
#include <cstring>

#include "capture/packet.h"
#include "tcp/payload_buffer.h"

namespace nb::tcp {

class Segment {
 public:
  Segment() = default;
  // A view of a packet; the payload is not copied.
  explicit Segment(const capture::TcpPacket& p) : pkt(p) { pkt.Saved = false; }

  Segment(Segment&&) noexcept = default;
  Segment& operator=(Segment&&) noexcept = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // A saved copy of a packet (record and payload).
  static Segment Copy(const capture::TcpPacket& p) {
    Segment s(p);
    s.Save();
    return s;
  }

  // Makes the payload a private copy (no-op when it is one already).
  void Save() {
    if (pkt.Saved) return;
    size_t n = pkt.Payload.size();
    if (n > 0) {
      owned_ = PayloadBuffer(n);
      std::memcpy(owned_.data(), pkt.Payload.data(), n);
      pkt.Payload = base::ByteView(owned_.data(), n);
    }
    pkt.Saved = true;
  }

  uint32_t Len() const { return static_cast<uint32_t>(pkt.Payload.size()); }

  capture::TcpPacket pkt;

 private:
  PayloadBuffer owned_;
};

}  // namespace nb::tcp
