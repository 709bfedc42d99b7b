// Mode "report": one self-contained HTML page about the capture. The digest
// figures come from the digest table the summary prints, the per-second
// figures from the per-digest metrics the metrics mode prints (its all-queries
// totals), so the page and the text modes agree.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "nb-docdb-digest_digests.h"
#include "nb-docdb-digest_modes.h"
#include "nb-docdb-digest_report_data.h"
#include "nb-docdb-digest_seconds.h"
#include "net/dial.h"

namespace nb::digest_tool {

namespace {

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The client's address without its port ("[::1]:5" gives "::1").
std::string ClientHost(const std::string& origin) {
  base::Result<std::pair<std::string, std::string>> hp = net::SplitHostPort(origin);
  return hp.ok() ? hp->first : origin;
}

struct Tally {
  uint64_t ops = 0;
  int64_t total_ns = 0;
  uint64_t errors = 0;
  std::set<std::string> endpoints;
};

// The `top` parties with the longest total time (ties: more operations, then name).
std::vector<ReportData::Party> RankParties(const std::map<std::string, Tally>& tallies,
                                           size_t top) {
  std::vector<ReportData::Party> rows;
  for (const auto& [name, t] : tallies) {
    rows.push_back({name, t.ops, Ms(t.total_ns), t.errors, t.endpoints.size()});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.total_ms != b.total_ms) return a.total_ms > b.total_ms;
    if (a.ops != b.ops) return a.ops > b.ops;
    return a.name < b.name;
  });
  if (rows.size() > top) rows.resize(top);
  return rows;
}

class ReportMode : public PerSecondMode {
 public:
  explicit ReportMode(const CommandLine& cl)
      : out_(StringOption(cl, "out", "report.html")),
        source_(cl.files.empty() ? "device " + StringOption(cl, "device", "")
                                 : "file " + cl.files.front()),
        bindings_(StringOption(cl, "binding", "")) {
    const int64_t top = IntOption(cl, "top", 25);
    if (top < 1) BadArgs(cl.mode, fmt::format("top must be 1 or more, not {}", top));
    top_ = static_cast<size_t>(top);
    // Opened before the capture is read: a page that cannot be written fails at once,
    // not after a long capture.
    if (out_ != "-") {
      file_.reset(std::fopen(out_.c_str(), "wb"));
      if (!file_) Fail(out_, errno);
    }
  }

  void OnEvent(const tcp::ConnectionEvent& ev) override {
    const auto s = ev.state;
    if (s == tcp::ConnectionState::kOpenSyn || s == tcp::ConnectionState::kOpenNoSyn ||
        s == tcp::ConnectionState::kOpenHint) {
      ++connections_;
    }
  }

  void Finish(const capture::ReadProgress& read) override {
    read_ = read;
    PerSecondMode::Finish(read);
  }

 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& e) override {
    PerSecondMode::Consume(e);
    digests_.Add(e);
    collected_.push_back(e);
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
    d.operations = collected_.size();
    if (Span(d.first_ns, d.last_ns)) AddTimeline(d);
    AddDigests(d);
    AddErrorsClientsUsers(d);
    AddSlowest(d);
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
      g.p50_ms = Ms(r.QuantileNs(0.50));
      g.p95_ms = Ms(r.QuantileNs(0.95));
      g.p99_ms = Ms(r.QuantileNs(0.99));
      g.max_ms = Ms(r.max_ns);
      g.errors = r.errors;
      for (int64_t ns : r.durations_ns) g.latency.Add(ns);
      if (r.slowest && !r.slowest->TextIsEmpty()) g.sample = r.slowest->Text();
      d.digests.push_back(std::move(g));
    }
  }

  void AddErrorsClientsUsers(ReportData& d) {
    std::map<std::string, Tally> clients, users;
    struct CodeTally {
      uint64_t count = 0;
      std::unordered_map<std::string, uint64_t> by_digest;
    };
    std::map<std::string, CodeTally> codes;
    for (const auto& ev : collected_) {
      mongo::QueryEvent& e = *ev;
      const int64_t ns = e.GetDuration().count();
      const std::string error(e.Error());
      const bool failed = !error.empty();
      d.errors += failed;
      if (failed) {
        CodeTally& c = codes[error];
        ++c.count;
        ++c.by_digest[std::string(e.Digest())];
      }
      const std::string origin(e.Origin());
      for (auto [tallies, key] :
           {std::pair{&clients, ClientHost(origin)}, {&users, std::string(e.User())}}) {
        if (key.empty()) continue;
        Tally& t = (*tallies)[key];
        ++t.ops;
        t.total_ns += ns;
        t.errors += failed;
        if (tallies == &clients) t.endpoints.insert(origin);
      }
    }
    for (auto& [code, c] : codes) {
      // The digest that failed with the code most (ties: the first by text).
      auto most = std::max_element(c.by_digest.begin(), c.by_digest.end(), [](auto& a, auto& b) {
        return a.second != b.second ? a.second < b.second : a.first > b.first;
      });
      d.error_codes.push_back({code, c.count, c.by_digest.size(), most->first});
    }
    std::stable_sort(d.error_codes.begin(), d.error_codes.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    d.clients_total = clients.size();
    d.users_total = users.size();
    d.clients = RankParties(clients, top_);
    d.users = RankParties(users, top_);
  }

  void AddSlowest(ReportData& d) {
    std::vector<std::shared_ptr<mongo::QueryEvent>> slow = collected_;
    const size_t n = std::min(top_, slow.size());
    std::partial_sort(slow.begin(), slow.begin() + static_cast<ptrdiff_t>(n), slow.end(),
                      [](const auto& a, const auto& b) {
                        if (a->GetDuration() != b->GetDuration()) {
                          return a->GetDuration() > b->GetDuration();
                        }
                        return a->Timestamp() < b->Timestamp();
                      });
    for (size_t i = 0; i < n; ++i) {
      mongo::QueryEvent& e = *slow[i];
      d.slowest.push_back({Nanos(e.Timestamp()), Ms(e.GetDuration().count()), std::string(e.Verb()),
                           std::string(e.Database()), std::string(e.Origin()),
                           std::string(e.User()), std::string(e.Error()), std::string(e.Digest()),
                           e.TextIsEmpty() ? std::string() : std::string(e.Text())});
    }
  }

  const std::string out_;
  const std::string source_;
  const std::string bindings_;
  size_t top_ = 25;
  uint64_t connections_ = 0;
  capture::ReadProgress read_;
  DigestTable digests_{true};
  // Every event: the page's tables of errors, clients, users and slowest operations.
  std::vector<std::shared_ptr<mongo::QueryEvent>> collected_;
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
