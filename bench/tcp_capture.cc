// Frames per second through the capture path of a sniffer: packet decoding, the
// connection table and reassembly, over a generated capture file of many connections
// with request/response dialogues, in each capture mode.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/test_frames.h"
#include "consuming_handler.h"
#include "log/log.h"
#include "tcp/sources.h"

namespace {

using nb::capture::testing::FrameSpec;

// Each connection writes 1 SYN, 50 × 2 turn frames and 1 FIN, which is 102 frames, so the file
// holds 20,400 frames.
constexpr int kConnections = 200;
constexpr int kTurns = 50;

// Each connection: SYN, then kTurns request/response pairs, then FIN.
std::string MakeCapture(int* frames) {
  // The statics keep one file for every run of the benchmark; a later call only returns the cached
  // path and frame count.
  static std::string path;
  static int count = 0;
  if (!path.empty()) {
    *frames = count;
    return path;
  }
  // mkstemp reserves a unique name; its descriptor is closed at once and pcap_dump_open then
  // writes the capture to that path.
  char tmpl[] = "/tmp/tcp_capture_benchXXXXXX";
  close(mkstemp(tmpl));
  path = tmpl;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  auto put = [&](const FrameSpec& s) {
    std::vector<uint8_t> b = nb::capture::testing::BuildFrame(s);
    pcap_pkthdr h{};
    // Timestamps advance by one second for every 1000 frames written.
    h.ts.tv_sec = 1700000000 + count / 1000;
    h.caplen = h.len = static_cast<bpf_u_int32>(b.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, b.data());
    ++count;
  };
  for (int c = 0; c < kConnections; ++c) {
    FrameSpec q;
    q.sport = static_cast<uint16_t>(30000 + c);
    q.seq = 1000;
    q.ack = 0;
    q.flags = nb::capture::kTcpSyn;
    put(q);
    // The SYN takes one sequence number, so data starts at 1001. The ack of 5001 is what the
    // server's replies start from; no SYN-ACK is written.
    q.seq = 1001;
    q.ack = 5001;
    FrameSpec r = q;
    std::swap(r.src, r.dst);
    std::swap(r.sport, r.dport);
    r.seq = 5001;
    // In each turn a 200-byte request is acked by a 600-byte reply. After the first turn the
    // request side is at 1201 and the reply side at 5601.
    for (int t = 0; t < kTurns; ++t) {
      q.flags = r.flags = nb::capture::kTcpAck | nb::capture::kTcpPsh;
      q.payload.assign(200, 'q');
      put(q);
      q.seq += 200;
      r.ack = q.seq;
      r.payload.assign(600, 'r');
      put(r);
      r.seq += 600;
      q.ack = r.seq;
    }
    q.flags = nb::capture::kTcpFin | nb::capture::kTcpAck;
    q.payload.clear();
    put(q);
  }
  pcap_dump_close(d);
  pcap_close(dead);
  *frames = count;
  return path;
}

void BM_CaptureFile(benchmark::State& state) {
  nb::log::SetLevel(nb::log::kWarn);
  int frames = 0;
  const std::string path = MakeCapture(&frames);
  for (auto _ : state) {
    // A new sniffer reads the whole file in each iteration, and the factory gives it a fresh
    // ConsumingHandler each time it is called.
    auto s = nb::tcp::NewTcpDumpSniffer(path, "0.0.0.0:27017", {}, [](const auto&) {
      return std::make_unique<nb::bench::ConsumingHandler>();
    });
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    (*s)->settings.syncMode = static_cast<nb::tcp::CapSyncMode>(state.range(0));
    (*s)->Run(4000);
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetLabel(
      std::string(nb::tcp::CapSyncModeName(static_cast<nb::tcp::CapSyncMode>(state.range(0)))));
}
// UseRealTime reports wall-clock time, which also counts work done on threads other than the
// benchmark's.
BENCHMARK(BM_CaptureFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
