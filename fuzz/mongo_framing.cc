// Fuzzes message framing and the connection state machine over arbitrary
// bytes. The first byte picks the direction of the first turn and the segment
// size; the rest is the stream, cut into contiguous segments.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mongo/connection_state.h"
#include "mongo/framing.h"

namespace {

nb::tcp::TcpStream StreamOf(const uint8_t* data, size_t size, size_t seg) {
  nb::tcp::TcpStream s;
  uint32_t seq = 1;
  for (size_t i = 0; i < size; i += seg) {
    nb::capture::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = 9;
    size_t n = size - i < seg ? size - i : seg;
    p.Payload = nb::base::ByteView(data + i, n);
    s.packets.push_back(nb::tcp::Segment::Copy(p));
    seq += static_cast<uint32_t>(n);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool request_first = (data[0] & 1) != 0;
  const size_t seg = 1 + (data[0] >> 1);
  ++data;
  --size;

  // Framing alone, in both directions: every call either consumes a message
  // or leaves the reader where it was (except an HTTP header block).
  for (bool isRequest : {true, false}) {
    nb::tcp::TcpStream s = StreamOf(data, size, seg);
    nb::tcp::TcpReader r(s);
    for (int i = 0; i < 64; ++i) {
      nb::mongo::MongoMsg m;
      const nb::base::Status st = nb::mongo::GetMsg(r, isRequest, m);
      if (!st.ok() && !nb::mongo::IsHTTP(st)) break;
    }
  }

  // The state machine, with the bytes offered as alternating turns.
  nb::mongo::EventQueue events(nb::mongo::kEventQueueCapacity);
  nb::mongo::MongoDBConnectionState conn(events);
  bool isRequest = request_first;
  size_t half = size / 2;
  for (auto [from, len] : {std::pair{size_t{0}, half}, std::pair{half, size - half}}) {
    nb::tcp::TcpStream s = StreamOf(data + from, len, seg);
    nb::tcp::TcpReader r(s);
    (void)(isRequest ? conn.OnRequest(nb::tcp::Time{}, &r) : conn.OnResponse(nb::tcp::Time{}, &r));
    isRequest = !isRequest;
  }
  conn.OnClear();
  std::shared_ptr<nb::mongo::QueryEvent> e;
  while (events.TryRecv(e) == nb::base::RecvStatus::kValue) (void)e->Text();
  return 0;
}
