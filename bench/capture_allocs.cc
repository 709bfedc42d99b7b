// Allocations per packet on the capture thread, for segments that are not retained:
// a capture file read through the file sniffer in sync mode (libpcap read, frame
// decoding, connection table, reassembly, a handler that consumes every turn whole).
//
// Every allocation made by the thread that runs the sniffer is counted (malloc and
// friends are replaced in this program; operator new goes through malloc). Opening
// connections allocates (connection, handler, buffers), so two captures with the same
// connections but a different number of request/response turns are read, and the
// difference in allocations is divided by the difference in packets: the cost of one
// more packet on established connections. A non-zero figure prints a FAIL line.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/test_frames.h"
#include "consuming_handler.h"
#include "log/log.h"
#include "tcp/sources.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool counting = false;
std::atomic<int64_t> allocations{0};

inline void Count() {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t align, size_t n) {
  Count();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
void* aligned_alloc(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
}

namespace {

using nb::capture::testing::FrameSpec;

constexpr int kConnections = 64;

// kConnections clients: handshakes, then `turns` rounds of a 200-byte request, a
// 600-byte reply and the client's pure ACK on every connection, then FINs.
std::string WriteCapture(int turns, int64_t* frames) {
  const std::string path =
      "/tmp/nb_capture_allocs_" + std::to_string(getpid()) + "_" + std::to_string(turns) + ".pcap";
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  int64_t n = 0;
  auto put = [&](const FrameSpec& s) {
    const std::vector<uint8_t> b = nb::capture::testing::BuildFrame(s);
    pcap_pkthdr h{};
    h.ts.tv_sec = 1765800000 + n / 100000;
    h.ts.tv_usec = n % 100000 * 10;
    h.caplen = h.len = static_cast<bpf_u_int32>(b.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, b.data());
    ++n;
  };
  std::vector<FrameSpec> client(kConnections), server(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    FrameSpec& q = client[c];
    q.sport = static_cast<uint16_t>(40000 + c);
    q.tcp_option_bytes = 12;
    q.seq = 1000;
    q.ack = 0;
    q.flags = nb::capture::kTcpSyn;
    put(q);
    FrameSpec& r = server[c];
    r = q;
    std::swap(r.src, r.dst);
    std::swap(r.sport, r.dport);
    r.seq = 5000;
    r.ack = 1001;
    r.flags = nb::capture::kTcpSyn | nb::capture::kTcpAck;
    put(r);
    q.seq = 1001;
    q.ack = r.seq = 5001;
    q.flags = nb::capture::kTcpAck;
    put(q);
  }
  const std::vector<uint8_t> request(200, 'q'), reply(600, 'r');
  for (int t = 0; t < turns; ++t) {
    for (int c = 0; c < kConnections; ++c) {
      FrameSpec& q = client[c];
      FrameSpec& r = server[c];
      q.flags = r.flags = nb::capture::kTcpAck | nb::capture::kTcpPsh;
      q.payload = request;
      put(q);
      q.seq += 200;
      r.ack = q.seq;
      r.payload = reply;
      put(r);
      r.seq += 600;
      q.ack = r.seq;
      q.payload.clear();
      q.flags = nb::capture::kTcpAck;
      put(q);
    }
  }
  for (int c = 0; c < kConnections; ++c) {
    client[c].flags = nb::capture::kTcpFin | nb::capture::kTcpAck;
    put(client[c]);
  }
  pcap_dump_close(d);
  pcap_close(dead);
  *frames = n;
  return path;
}

// Allocations on this thread while the file sniffer reads `path`.
int64_t ReadCounting(const std::string& path) {
  auto s = nb::tcp::NewTcpDumpSniffer(path, "10.0.0.5:27017", {}, [](const auto&) {
    return std::make_unique<nb::bench::ConsumingHandler>();
  });
  if (!s.ok()) {
    std::fprintf(stderr, "capture_allocs: %s\n", s.error().c_str());
    std::exit(1);
  }
  (*s)->settings.syncMode = nb::tcp::CapSyncMode::kSync;
  const int64_t before = allocations.load();
  counting = true;
  (*s)->Run(4000);
  counting = false;
  return allocations.load() - before;
}

void BM_SteadyStateAllocsPerPacket(benchmark::State& state) {
  nb::log::SetLevel(nb::log::kWarn);
  int64_t short_frames = 0, long_frames = 0;
  const std::string short_path = WriteCapture(10, &short_frames);
  const std::string long_path = WriteCapture(10 + static_cast<int>(state.range(0)), &long_frames);
  int64_t extra_allocs = 0, runs = 0;
  (void)ReadCounting(short_path);  // one-time set-up of the process is not per packet
  for (auto _ : state) {
    extra_allocs += ReadCounting(long_path) - ReadCounting(short_path);
    ++runs;
  }
  unlink(short_path.c_str());
  unlink(long_path.c_str());
  const double per_packet =
      static_cast<double>(extra_allocs) / static_cast<double>(runs * (long_frames - short_frames));
  state.counters["allocs/packet"] = per_packet;
  state.counters["packets"] = static_cast<double>(long_frames - short_frames);
  if (per_packet != 0) {
    std::printf(
        "FAIL: %.4f allocations per packet on the capture thread for segments that are "
        "not retained (expected 0)\n",
        per_packet);
  } else {
    std::printf("PASS: 0 allocations per packet on the capture thread over %lld packets\n",
                static_cast<long long>(long_frames - short_frames));
  }
}
BENCHMARK(BM_SteadyStateAllocsPerPacket)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
