// Fuzz target for the frame decoder. The first byte picks the link type and whether
// the wire length is the captured length or 16 bytes less (what some cooked captures
// report); the rest is the captured frame, copied into a buffer of exactly that size
// so that any read past the captured bytes is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nb::capture;
  if (size < 1) return 0;
  static constexpr int kLinkTypes[] = {kLinkTypeEthernet, kLinkTypeLinuxSll, kLinkTypeNull, 101};
  const int link = kLinkTypes[data[0] & 3];
  const size_t caplen = size - 1;
  auto frame = std::make_unique<uint8_t[]>(caplen == 0 ? 1 : caplen);
  if (caplen > 0) std::memcpy(frame.get(), data + 1, caplen);

  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(caplen);
  header.len = static_cast<bpf_u_int32>((data[0] & 4) != 0 && caplen >= 16 ? caplen - 16 : caplen);
  header.ts.tv_sec = data[0];
  header.ts.tv_usec = -static_cast<int>(data[0]) * 10007;

  TcpPacket p;
  PktDecodeStatus st = NewPacketAllocless(header, frame.get(), link, p);
  if (static_cast<int>(st) >= kPktDecodeStatusCount) std::abort();
  if (st == PktDecodeStatus::kOk) {
    // The payload lies inside the frame and after the headers.
    const uint8_t* begin = frame.get();
    if (p.Payload.data() < begin + p.HeaderLen ||
        p.Payload.data() + p.Payload.size() > begin + caplen) {
      std::abort();
    }
    (void)p.GetSrc();
    (void)p.GetDst();
  }
  return 0;
}
