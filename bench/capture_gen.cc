// capture_gen: writes a large, realistic capture of MongoDB traffic for the
// capture-throughput benchmark.
//
//   capture_gen --out FILE [--ops N] [--connections N] [--seed N] [--counts FILE]
//
// Hundreds of client connections (10.1.x.y) talk to one server (10.0.0.5:27017)
// over Ethernet/IPv4: each opens with a three-way handshake and a hello, then sends
// OP_MSG commands with think times between them, the server answering after a
// log-normal latency (a few slow operations of over a second). Connections end with
// FIN exchanges after a random number of operations and new ones take their place,
// until N operations in all. Messages larger than the 1448-byte segment size span
// several segments, and some small ones are split too; the receiver acknowledges
// every second segment and each reply. Sequence numbers start at random values
// (some wrap around 2^32). A tenth of the clients compress with snappy, a tenth
// with zlib. The same seed gives the same file.
//
// The counts of generated operations (by kind, errors, compressed, messages that
// span segments, frames, connections) are printed to standard error and, with
// --counts, written as a JSON object: every operation is one request/reply pair,
// so a decoder that misses none reports exactly "ops" query events.
#include <pcap/pcap.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "capture/test_frames.h"
#include "capture_gen_workload.h"

namespace {

using nb::bench::Exchange;
using nb::bench::OpKind;
using nb::capture::testing::FrameSpec;

constexpr size_t kMss = 1448;
constexpr int64_t kStartNs = 1765800000LL * 1000000000LL;

struct Options {
  std::string out;
  std::string counts;
  int64_t ops = 200000;
  int connections = 300;
  uint64_t seed = 1;
};

struct Counts {
  int64_t by_kind[static_cast<size_t>(OpKind::kCount)] = {};
  int64_t ops = 0, errors = 0, snappy = 0, zlib = 0, multi_segment = 0, frames = 0, connections = 0,
          bytes = 0;
};

struct Pending {
  int64_t t;
  std::vector<uint8_t> frame;
};

struct Conn {
  FrameSpec client;  // addresses and ports of the client side
  uint32_t cseq = 0, sseq = 0;
  int64_t t = 0;              // time of the last frame queued
  int64_t think_mean_ns = 0;  // this client's mean pause between operations
  int64_t budget = 0;         // operations left before it closes
  bool closed = true;
  nb::bench::ClientState state;
  std::deque<Pending> frames;
};

class Generator {
 public:
  Generator(const Options& o, pcap_dumper_t* dump)
      : o_(o), rng_(o.seed), workload_(rng_, 15), dump_(dump), remaining_(o.ops) {}

  void Run() {
    conns_.resize(static_cast<size_t>(o_.connections));
    using Item = std::pair<int64_t, size_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> ready;
    for (size_t i = 0; i < conns_.size(); ++i) {
      Open(conns_[i], kStartNs + static_cast<int64_t>(rng_() % 200000000));  // within 200 ms
      ready.emplace(conns_[i].frames.front().t, i);
    }
    while (!ready.empty()) {
      const size_t i = ready.top().second;
      ready.pop();
      Conn& c = conns_[i];
      Write(c.frames.front());
      c.frames.pop_front();
      if (c.frames.empty()) Advance(c);
      if (!c.frames.empty()) ready.emplace(c.frames.front().t, i);
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  int64_t Uniform(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng_() % static_cast<uint64_t>(hi - lo + 1));
  }

  // The next thing a connection does once its queued frames are out.
  void Advance(Conn& c) {
    if (c.closed) {
      if (remaining_ > 0) Open(c, c.t + Uniform(100000, 5000000));
      return;
    }
    if (remaining_ == 0 || c.budget == 0) {
      Close(c);
      return;
    }
    c.t += static_cast<int64_t>(
        std::exponential_distribution<double>(1.0 / static_cast<double>(c.think_mean_ns))(rng_));
    Operation(c, workload_.Next(c.state));
  }

  void Open(Conn& c, int64_t t) {
    const int64_t n = counts_.connections++;
    c.client = FrameSpec{};
    c.client.src = {10, 1, static_cast<uint8_t>(n / 250 % 250), static_cast<uint8_t>(n % 250 + 1)};
    c.client.sport = static_cast<uint16_t>(32768 + n % 28000);
    c.cseq = static_cast<uint32_t>(rng_());
    c.sseq = static_cast<uint32_t>(rng_());
    c.t = t;
    c.think_mean_ns = Uniform(200000, 20000000);
    const int64_t mean_budget = std::max<int64_t>(20, o_.ops / (3 * o_.connections));
    c.budget = Uniform(5, 2 * mean_budget);
    c.closed = false;
    c.state = workload_.NewClient();
    Queue(c, true, nb::capture::kTcpSyn, {}, 0);
    ++c.cseq;
    Queue(c, false, nb::capture::kTcpSyn | nb::capture::kTcpAck, {}, Uniform(30000, 200000));
    ++c.sseq;
    Queue(c, true, nb::capture::kTcpAck, {}, Uniform(20000, 60000));
    Operation(c, workload_.Hello(c.state));
  }

  void Close(Conn& c) {
    Queue(c, true, nb::capture::kTcpFin | nb::capture::kTcpAck, {}, Uniform(1000000, 3000000));
    ++c.cseq;
    Queue(c, false, nb::capture::kTcpFin | nb::capture::kTcpAck, {}, Uniform(30000, 100000));
    ++c.sseq;
    Queue(c, true, nb::capture::kTcpAck, {}, Uniform(20000, 60000));
    c.closed = true;
  }

  void Operation(Conn& c, const Exchange& x) {
    --remaining_;
    --c.budget;
    ++counts_.ops;
    ++counts_.by_kind[static_cast<size_t>(x.kind)];
    if (x.error) ++counts_.errors;
    if (x.kind != OpKind::kHello && c.state.compressor != nb::bench::Compressor::kNone) {
      ++(c.state.compressor == nb::bench::Compressor::kSnappy ? counts_.snappy : counts_.zlib);
    }
    Message(c, true, x.request);
    // Server latency: log-normal around 400 us; one in 200 takes over a second.
    const int64_t latency =
        rng_() % 200 == 0
            ? Uniform(1000000000, 2500000000)
            : std::min<int64_t>(900000000, static_cast<int64_t>(std::lognormal_distribution<double>(
                                               std::log(400000.0), 1.0)(rng_)));
    c.t += latency + 10000;
    Message(c, false, x.reply);
    Queue(c, true, nb::capture::kTcpAck, {}, Uniform(15000, 60000));
  }

  // One message in segments of at most kMss; one in twenty small ones is cut in two.
  void Message(Conn& c, bool from_client, const std::vector<uint8_t>& m) {
    std::vector<size_t> cuts;
    if (m.size() > kMss) {
      for (size_t at = kMss; at < m.size(); at += kMss) cuts.push_back(at);
    } else if (m.size() > 32 && rng_() % 20 == 0) {
      cuts.push_back(1 + rng_() % (m.size() - 1));
    }
    if (!cuts.empty()) ++counts_.multi_segment;
    cuts.push_back(m.size());
    size_t from = 0;
    for (size_t k = 0; k < cuts.size(); ++k) {
      Queue(c, from_client, nb::capture::kTcpAck | nb::capture::kTcpPsh,
            std::vector<uint8_t>(m.begin() + static_cast<std::ptrdiff_t>(from),
                                 m.begin() + static_cast<std::ptrdiff_t>(cuts[k])),
            from == 0 ? 0 : Uniform(1000, 12000));
      from = cuts[k];
      if (k % 2 == 1 && k + 1 < cuts.size()) {
        Queue(c, !from_client, nb::capture::kTcpAck, {}, Uniform(5000, 30000));
      }
    }
  }

  // Queues a segment `delay_ns` after the connection's last one.
  void Queue(Conn& c, bool from_client, uint16_t flags, std::vector<uint8_t> payload,
             int64_t delay_ns) {
    c.t += delay_ns;
    FrameSpec s = c.client;
    if (!from_client) {
      std::swap(s.src, s.dst);
      std::swap(s.sport, s.dport);
    }
    s.flags = flags;
    uint32_t& own = from_client ? c.cseq : c.sseq;
    s.seq = own;
    s.ack = (flags & nb::capture::kTcpAck) != 0 ? (from_client ? c.sseq : c.cseq) : 0;
    s.tcp_option_bytes = 12;  // timestamps, as Linux sends them
    own += static_cast<uint32_t>(payload.size());
    s.payload = std::move(payload);
    c.frames.push_back({c.t, nb::capture::testing::BuildFrame(s)});
  }

  void Write(const Pending& p) {
    pcap_pkthdr h{};
    h.ts.tv_sec = p.t / 1000000000;
    h.ts.tv_usec = p.t % 1000000000 / 1000;
    h.caplen = h.len = static_cast<bpf_u_int32>(p.frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dump_), &h, p.frame.data());
    ++counts_.frames;
    counts_.bytes += static_cast<int64_t>(p.frame.size());
  }

  const Options& o_;
  std::mt19937_64 rng_;
  nb::bench::Workload workload_;
  pcap_dumper_t* dump_;
  int64_t remaining_;
  std::vector<Conn> conns_;
  Counts counts_;
};

std::string CountsJson(const Counts& c) {
  std::string s = "{\"ops\": " + std::to_string(c.ops) + ", \"by_kind\": {";
  for (size_t k = 0; k < nb::bench::kOpKindNames.size(); ++k) {
    s += (k == 0 ? "\"" : ", \"") + std::string(nb::bench::kOpKindNames[k]) +
         "\": " + std::to_string(c.by_kind[k]);
  }
  s += "}, \"errors\": " + std::to_string(c.errors) + ", \"snappy\": " + std::to_string(c.snappy) +
       ", \"zlib\": " + std::to_string(c.zlib) +
       ", \"multi_segment_messages\": " + std::to_string(c.multi_segment) +
       ", \"frames\": " + std::to_string(c.frames) + ", \"bytes\": " + std::to_string(c.bytes) +
       ", \"connections\": " + std::to_string(c.connections) + "}\n";
  return s;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "capture_gen: %s\nusage: capture_gen --out FILE [--ops N] [--connections N] "
               "[--seed N] [--counts FILE]\n",
               why);
  std::exit(2);
}

template <typename T>
T Number(const char* name, const std::string& text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    Usage((std::string(name) + " must be a positive integer").c_str());
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--out") {
      o.out = v;
    } else if (a == "--counts") {
      o.counts = v;
    } else if (a == "--ops") {
      o.ops = Number<int64_t>("--ops", v);
    } else if (a == "--connections") {
      o.connections = Number<int>("--connections", v);
    } else if (a == "--seed") {
      o.seed = Number<uint64_t>("--seed", v);
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (o.out.empty()) Usage("--out is required");
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  pcap_dumper_t* dump = pcap_dump_open(dead, o.out.c_str());
  if (dump == nullptr) {
    std::fprintf(stderr, "capture_gen: %s\n", pcap_geterr(dead));
    return 1;
  }
  Generator g(o, dump);
  g.Run();
  pcap_dump_close(dump);
  pcap_close(dead);
  const std::string json = CountsJson(g.counts());
  std::fputs(json.c_str(), stderr);
  if (!o.counts.empty()) {
    FILE* f = std::fopen(o.counts.c_str(), "w");
    if (f == nullptr || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "capture_gen: cannot write %s\n", o.counts.c_str());
      return 1;
    }
  }
  return 0;
}
