// Mode "report": one self-contained HTML page about the capture. The digest
// figures come from the digest table the summary prints, the per-second
// figures from the per-digest metrics the metrics mode prints (its all-queries
// totals), so the page and the text modes agree. The tables of errors,
// clients, users and slowest operations are tallied as the events come; the
// only events kept are the slowest of each digest, for its sample.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nb-docdb-digest_digests.h"
#include "nb-docdb-digest_modes.h"
#include "nb-docdb-digest_report_data.h"
#include "nb-docdb-digest_report_tallies.h"
#include "nb-docdb-digest_seconds.h"

namespace nb::digest_tool {

namespace {

// Rows per ranked table (option --top).
size_t TopOption(const CommandLine& cl) {
  const int64_t top = IntOption(cl, "top", 25);
  if (top < 1) BadArgs(cl.mode, fmt::format("top must be 1 or more, not {}", top));
  return static_cast<size_t>(top);
}

class ReportMode : public PerSecondMode {
 public:
  explicit ReportMode(const CommandLine& cl)
      : out_(StringOption(cl, "out", "report.html")),
        source_(cl.files.empty() ? "device " + StringOption(cl, "device", "")
                                 : "file " + cl.files.front()),
        bindings_(StringOption(cl, "binding", "")),
        top_(TopOption(cl)),
        tallies_(top_) {
    // Opened before the capture is read: a page that cannot be written fails at once,
    // not after a long capture.
    if (out_ != "-") {
      file_.reset(std::fopen(out_.c_str(), "wb"));
      if (!file_) Fail(out_, errno);
    }
  }

  // The sniffer asks for one handler per connection, as it opens it: the
  // connections are counted here rather than from the connection events,
  // which would wake a thread for each one.
  tcp::TcpConnectionHandlerFactory Factory() override {
    return [this, decoders = PerSecondMode::Factory()](const tcp::ConnectionInfo& c) {
      ++connections_;
      return decoders(c);
    };
  }

  void Finish(const capture::ReadProgress& read) override {
    read_ = read;
    PerSecondMode::Finish(read);
  }

 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& e) override {
    PerSecondMode::Consume(e);
    digests_.Add(e);
    tallies_.Add(*e);
  }

  // Only the all-queries totals are read: the families by database, user and
  // caller, and the tagged ones, are not made (they do not change the totals).
  metrics::MetricsOptions Options() const override {
    metrics::MetricsOptions o;
    o.disable_db_metrics = o.disable_user_metrics = o.disable_caller_metrics = true;
    o.disable_tagging = true;
    return o;
  }

  // The all-queries totals of the per-second metrics.
  void OnSample(const delivery::Sample& sample) override {
    auto value = [&](const char* name) {
      auto it = sample.points.find(name);
      return it == sample.points.end() ? 0.0 : it->second.value;
    };
    // The sample of the tick at second S holds the events of second S - 1.
    samples_.push_back({sample.timestamp - 1, value("host.totals.queries.tput"),
                        value("host.totals.queries.p99_latency_us"),
                        value("host.totals.queries.errors.tput")});
  }

  void Done() override {
    PerSecondMode::Done();
    const ReportData d = Build();
    const std::string page = ReportPage(d);
    if (out_ == "-") {
      std::fwrite(page.data(), 1, page.size(), stdout);
      return;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file_.get()) == page.size();
    const int err = errno;
    if (std::fclose(file_.release()) != 0 && written) Fail(out_, errno);
    if (!written) Fail(out_, err);
    std::printf("report: %s\n", out_.c_str());
  }

 private:
  [[noreturn]] static void Fail(const std::string& path, int err) {
    std::fprintf(stderr, "nb-docdb-digest: cannot write %s: %s\n", path.c_str(),
                 std::strerror(err));
    std::exit(1);
  }

  ReportData Build() {
    ReportData d;
    d.source = source_;
    d.bindings = bindings_;
    d.top = top_;
    d.frames = read_.frames;
    for (const auto& [status, count] : read_.decode_errors) {
      d.decode_problems["frames not decoded (" + status + ")"] = count;
    }
    if (const uint64_t skipped = mongo::SkippedMessageCount(); skipped > 0) {
      d.decode_problems["unreadable messages skipped"] = skipped;
    }
    d.connections = connections_;
    if (Span(d.first_ns, d.last_ns)) AddTimeline(d);
    AddDigests(d);
    tallies_.Fill(d);
    return d;
  }

  // The all-queries totals of the per-second metrics, one entry per second of the span.
  void AddTimeline(ReportData& d) {
    const auto first = static_cast<base::Ts>(d.first_ns / 1000000000);
    const auto last = static_cast<base::Ts>(d.last_ns / 1000000000);
    for (base::Ts s = first; s <= last; ++s) d.timeline.push_back({s, 0, 0, 0});
    for (const ReportData::Second& sec : samples_) {
      if (sec.second >= first && sec.second <= last) d.timeline[sec.second - first] = sec;
    }
  }

  void AddDigests(ReportData& d) {
    const std::vector<const DigestRow*> ranked = digests_.Ranked();
    d.digests_total = ranked.size();
    for (size_t i = 0; i < ranked.size() && i < top_; ++i) {
      const DigestRow& r = *ranked[i];
      ReportData::Digest g;
      g.query_id = r.query_id;
      g.digest = r.digest;
      g.count = r.Count();
      g.total_ms = Ms(r.total_ns);
      g.mean_ms = r.MeanMs();
      const std::vector<int64_t> q = r.QuantilesNs({0.50, 0.95, 0.99});
      g.p50_ms = Ms(q[0]);
      g.p95_ms = Ms(q[1]);
      g.p99_ms = Ms(q[2]);
      g.max_ms = Ms(r.max_ns);
      g.errors = r.errors;
      for (int64_t ns : r.durations_ns) g.latency.Add(ns);
      g.sample = r.Sample();
      d.digests.push_back(std::move(g));
    }
  }

  const std::string out_;
  const std::string source_;
  const std::string bindings_;
  const size_t top_;
  uint64_t connections_ = 0;  // on the capture thread, read once it has ended
  capture::ReadProgress read_;
  DigestTable digests_{true};
  ReportTallies tallies_;                    // errors, clients, users, slowest operations
  std::vector<ReportData::Second> samples_;  // in tick order
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file_;
};

}  // namespace

std::unique_ptr<Mode> MakeReportMode(const CommandLine& cl) {
  return std::make_unique<ReportMode>(cl);
}

}  // namespace nb::digest_tool
