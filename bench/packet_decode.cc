// Frame decoding on the capture path, in frames per second: the decoder alone over
// frames in memory, and the capture handle's decoding loop over a capture file beside
// a bare libpcap read of the same file (what reading costs before we decode anything).
//
// The capture file is built at start from the frames of a public capture
// (tests/data/pcaps/packetbeat/mongodb_op_msg_opcode.pcap, loopback link type) and a
// generated Ethernet/VLAN mix, repeated to about 200k frames.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "capture/pcap.h"
#include "capture/test_frames.h"

namespace {

using nb::capture::Pcap;
using nb::capture::TcpPacket;

struct Frame {
  pcap_pkthdr header;
  std::vector<uint8_t> bytes;
};

std::vector<Frame> ReadFrames(const std::string& path) {
  std::vector<Frame> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return out;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) out.push_back({*h, {data, data + h->caplen}});
  pcap_close(p);
  return out;
}

// Ethernet frames: a typical request size with one VLAN tag and a full-size segment.
std::vector<Frame> GeneratedFrames() {
  std::vector<Frame> out;
  for (int vlans : {0, 1}) {
    for (size_t payload : {0u, 120u, 1448u}) {
      nb::capture::testing::FrameSpec s;
      s.vlan_tags = vlans;
      s.payload.assign(payload, 'q');
      s.tcp_option_bytes = 12;
      Frame f{nb::capture::testing::HeaderFor(0, 0), nb::capture::testing::BuildFrame(s)};
      f.header.caplen = f.header.len = static_cast<bpf_u_int32>(f.bytes.size());
      out.push_back(std::move(f));
    }
  }
  return out;
}

const std::string kPublic = std::string(NB_SOURCE_DIR) +
                            "/tests/data/pcaps/packetbeat/mongodb_op_msg_opcode.pcap";

// One capture file per link type (a file has one), about `total` frames each.
std::string WriteBigCapture(const std::vector<Frame>& frames, int link_type, const char* name,
                            size_t total) {
  std::string path = "/tmp/nb_bench_" + std::to_string(getpid()) + "_" + name + ".pcap";
  pcap_t* dead = pcap_open_dead(link_type, 262144);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  for (size_t n = 0; n < total;) {
    for (const Frame& f : frames) {
      pcap_dump(reinterpret_cast<u_char*>(d), &f.header, f.bytes.data());
      ++n;
    }
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

struct Captures {
  std::vector<Frame> loopback = ReadFrames(kPublic);
  std::vector<Frame> ethernet = GeneratedFrames();
  std::string loopback_file =
      WriteBigCapture(loopback, nb::capture::kLinkTypeNull, "loopback", 200000);
  std::string ethernet_file =
      WriteBigCapture(ethernet, nb::capture::kLinkTypeEthernet, "ethernet", 200000);
  ~Captures() {
    unlink(loopback_file.c_str());
    unlink(ethernet_file.c_str());
  }
};

Captures& Data() {
  static Captures c;
  return c;
}

void SetRate(benchmark::State& state, int64_t frames) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
}

void BM_DecodeInMemory(benchmark::State& state) {
  const bool ethernet = state.range(0) == 1;
  const std::vector<Frame>& frames = ethernet ? Data().ethernet : Data().loopback;
  const int link = ethernet ? nb::capture::kLinkTypeEthernet : nb::capture::kLinkTypeNull;
  TcpPacket p;
  int64_t n = 0;
  for (auto _ : state) {
    for (const Frame& f : frames) {
      benchmark::DoNotOptimize(nb::capture::NewPacketAllocless(f.header, f.bytes.data(), link, p));
    }
    n += static_cast<int64_t>(frames.size());
  }
  SetRate(state, n);
}
BENCHMARK(BM_DecodeInMemory)->Arg(0)->Arg(1)->ArgNames({"ethernet"});

const std::string& FileFor(benchmark::State& state) {
  return state.range(0) == 1 ? Data().ethernet_file : Data().loopback_file;
}

// libpcap reading the file and calling an empty handler: the floor under our loop.
void BM_BareLibpcapRead(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(FileFor(state).c_str(), err);
    pcap_loop(
        p, 0,
        [](u_char* user, const pcap_pkthdr*, const u_char*) {
          ++*reinterpret_cast<int64_t*>(user);
        },
        reinterpret_cast<u_char*>(&n));
    pcap_close(p);
  }
  SetRate(state, n);
}
BENCHMARK(BM_BareLibpcapRead)->Arg(0)->Arg(1)->ArgNames({"ethernet"})->Unit(benchmark::kMillisecond);

// The capture handle's reusing loop: read, count, decode, call back.
void BM_CaptureLoopDecode(benchmark::State& state) {
  int64_t n = 0;
  uint64_t payload = 0;
  for (auto _ : state) {
    auto p = Pcap::OpenOffline(FileFor(state));
    (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      payload += pkt.Payload.size();
      return false;
    });
    n += (*p)->PacketCount();
  }
  benchmark::DoNotOptimize(payload);
  SetRate(state, n);
}
BENCHMARK(BM_CaptureLoopDecode)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"ethernet"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
