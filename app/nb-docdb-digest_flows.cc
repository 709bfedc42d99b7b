// Mode "flows": a handler that reads and consumes everything it is offered and prints
// one JSON line per happening; at the end, the payload bytes consumed per connection.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

// Serializes with no indentation, then writes the whole line under mu_, so lines from different
// threads do not interleave.
void Printer::Line(const nlohmann::json& j) {
  // Names and texts come from captured traffic: bytes that are not UTF-8
  // are replaced rather than allowed to throw.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// These are the fields every line about a connection starts with.
nlohmann::json ConnectionLine(const char* kind, const tcp::ConnectionInfo& c) {
  return {{"kind", kind}, {"key", c.key}, {"client", c.client}, {"server", c.server}};
}

namespace {

// FlowTotals is shared by a connection's handler, which adds to the counters, and FlowsMode, which
// reads them in Finish. This is why the counters are atomic.
struct FlowTotals {
  explicit FlowTotals(const tcp::ConnectionInfo& i) : info(i) {}
  const tcp::ConnectionInfo info;
  std::atomic<uint64_t> request_bytes{0};
  std::atomic<uint64_t> response_bytes{0};
};

class FlowHandler : public tcp::TcpConnectionHandler {
 public:
  FlowHandler(std::shared_ptr<FlowTotals> totals, Printer& out)
      : totals_(std::move(totals)), out_(out) {}

  void OnClear() override { out_.Line(ConnectionLine("clear", totals_->info)); }
  void OnReset() override { out_.Line(ConnectionLine("reset", totals_->info)); }
  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* r) override {
    return Deliver(true, ts, r);
  }
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* r) override {
    return Deliver(false, ts, r);
  }

 private:
  // A null reader is the end of a stream. It prints zero bytes with eos true and returns kDone,
  // leaving the totals unchanged.
  tcp::DecoderResponse Deliver(bool request, tcp::Time ts, tcp::TcpReader* r) {
    nlohmann::json j = ConnectionLine("delivery", totals_->info);
    j["dir"] = request ? "request" : "response";
    tcp::PayloadStatsResult st;
    if (r != nullptr) st = r->PayloadStats();
    j["bytes"] = st.readable_bytes;
    j["segments"] = st.readable_segments;
    // kZeroTime prints as 0 rather than as its offset from the epoch.
    j["ts_ns"] =
        ts == tcp::kZeroTime
            ? int64_t{0}
            : std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();
    j["eos"] = r == nullptr;
    out_.Line(j);
    if (r == nullptr) return tcp::DecoderResponse::kDone;
    // Consume every readable byte: the readable segments leave the buffer, whatever
    // lies behind a gap stays for a later delivery.
    (request ? totals_->request_bytes : totals_->response_bytes) += st.readable_bytes;
    // Setting the position to the end of the readable segments, at offset 0, makes TrimAndSave
    // drop them. kNeedMore is returned while data behind a gap is still buffered.
    r->ix = st.readable_segments;
    r->offset = 0;
    r->TrimAndSave();
    return r->Stream().Empty() ? tcp::DecoderResponse::kDone : tcp::DecoderResponse::kNeedMore;
  }

  std::shared_ptr<FlowTotals> totals_;
  Printer& out_;
};

class FlowsMode : public Mode {
 public:
  explicit FlowsMode(Printer& out) : out_(out) {}

  // Runs once per new connection. Its totals are recorded under mu_ in opening order and shared
  // with the handler, so Finish still has them after the handler is gone.
  tcp::TcpConnectionHandlerFactory Factory() override {
    return [this](const tcp::ConnectionInfo& info) {
      auto totals = std::make_shared<FlowTotals>(info);
      {
        std::lock_guard lock(mu_);
        opened_.push_back(totals);
      }
      return std::make_unique<FlowHandler>(std::move(totals), out_);
    };
  }

  // main calls OnEvent from its consumer thread, one event at a time.
  void OnEvent(const tcp::ConnectionEvent& ev) override {
    nlohmann::json j = ConnectionLine("event", *ev.conn);
    j["event"] = tcp::MetricWord(ev.state);
    out_.Line(j);
  }

  bool PrintsAsItGoes() const override { return true; }

  // Prints one line per opened connection, with the payload bytes consumed in each direction.
  void Finish(const capture::ReadProgress&) override {
    std::lock_guard lock(mu_);
    for (const auto& t : opened_) {
      nlohmann::json j = ConnectionLine("connection", t->info);
      j["request_bytes"] = t->request_bytes.load();
      j["response_bytes"] = t->response_bytes.load();
      out_.Line(j);
    }
  }

 private:
  Printer& out_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FlowTotals>> opened_;  // in opening order
};

}  // namespace

// Any mode other than these four is handled by MakeReportMode, which also gets the command line.
std::unique_ptr<Mode> MakeMode(const CommandLine& cl, Printer& out) {
  if (cl.mode == "flows") return std::make_unique<FlowsMode>(out);
  if (cl.mode == "metrics") return MakeMetricsMode();
  if (cl.mode == "events") return MakeEventsMode();
  if (cl.mode == "summary") return MakeSummaryMode();
  return MakeReportMode(cl);
}

// main stores this in keep_request_texts: only "metrics" and "summary" drop the query texts.
bool ReadsQueryTexts(std::string_view mode) { return mode != "metrics" && mode != "summary"; }

}  // namespace nb::digest_tool
