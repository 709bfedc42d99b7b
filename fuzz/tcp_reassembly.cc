// Reassembly and stream reader over arbitrary segment sequences. Each 8-byte record is
// one segment: direction/flags, sequence and acknowledgement offsets, payload length
// and what the decoder does with its delivery. A segment's payload lives in a buffer
// that is overwritten right after the push, as the capture buffer would be.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcp/connection.h"

namespace {

using nb::tcp::DecoderResponse;
using nb::tcp::TcpReader;

class FuzzHandler : public nb::tcp::TcpConnectionHandler {
 public:
  uint8_t action = 0;
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(nb::tcp::Time, TcpReader* r) override { return Use(r); }
  DecoderResponse OnResponse(nb::tcp::Time, TcpReader* r) override { return Use(r); }

 private:
  DecoderResponse Use(TcpReader* r) {
    if (r == nullptr) return DecoderResponse::kDone;
    std::vector<uint8_t> buf(action & 0x3F);
    uint8_t b;
    switch (action >> 6) {
      case 0:
        (void)r->Read(buf);
        break;
      case 1:
        while (r->ReadByte(b)) {
        }
        break;
      case 2:
        (void)r->ReadBytes(static_cast<uint8_t>(action), buf);
        break;
      default:
        (void)r->Seek(action & 0x3F, action & 1);
    }
    (void)r->PayloadStats();
    nb::tcp::Offset o = r->TrimAndSave();
    r->Stream().ValidateStream(o.packetIx, o.packetOffset);
    return static_cast<DecoderResponse>(action % 3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto handler = std::make_unique<FuzzHandler>();
  FuzzHandler* h = handler.get();
  nb::tcp::TcpConnection conn(std::make_shared<nb::tcp::ConnectionInfo>(), std::move(handler),
                              size > 0 ? data[0] % 8 : 0);
  std::vector<uint8_t> capture(256);
  for (size_t i = 1; i + 8 <= size; i += 8) {
    const uint8_t* r = data + i;
    nb::capture::TcpPacket p;
    p.IsRequest = (r[0] & 1) != 0;
    p.Flags = (r[0] & 2) != 0 ? nb::capture::kTcpSyn : nb::capture::kTcpAck;
    p.Seq = 1000u * (r[1] >> 4) + r[2];
    p.AckSeq = 1000u * (r[1] & 0xF) + r[3];
    for (size_t k = 0; k < capture.size(); ++k) capture[k] = static_cast<uint8_t>(k ^ r[4]);
    p.Payload = nb::base::ByteView(capture.data(), r[5] % 64);
    h->action = r[6];
    (void)conn.PushPacket(nb::tcp::Segment(p));
    capture.assign(capture.size(), 0xEE);
    if (r[7] == 0xFF) conn.PushFIN(true, false);
  }
  conn.Close();
  return 0;
}
