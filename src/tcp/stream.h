// One direction's buffer of a tracked connection: the segments of the current turn in
// ascending sequence order, read by protocol decoders through TcpReader.
//
// Owned by its connection and used by one task at a time (the capture task for a sync
// connection, the connection's strand for an async one).
#pragma once

#include <cstdint>
#include <vector>

#include "tcp/segment.h"

namespace nb::tcp {

struct TcpStream {
  std::vector<Segment> packets;  // ascending Seq, no duplicates, non-empty payloads
  uint32_t lastAck = 0;          // acknowledgement number of the turn being buffered
  uint32_t lastSeq = 0;          // Seq of the segment that last opened or extended the turn

  bool Empty() const { return packets.empty(); }
  uint32_t Count() const { return static_cast<uint32_t>(packets.size()); }
  void Clear() { packets.clear(); }

  // Segment i+1 continues segment i: same acknowledgement number and no byte between.
  bool Continues(uint32_t i) const {
    const capture::TcpPacket& a = packets[i].pkt;
    const capture::TcpPacket& b = packets[i + 1].pkt;
    return a.AckSeq == b.AckSeq && a.Seq + static_cast<uint32_t>(a.Payload.size()) == b.Seq;
  }

  // Checks that a decoder's saved cursor still fits this stream; a cursor past the last
  // segment is fine. A misfit is a decoder fault and throws base::InternalError.
  void ValidateStream(uint32_t ix, uint32_t offset) const;
};

}  // namespace nb::tcp
