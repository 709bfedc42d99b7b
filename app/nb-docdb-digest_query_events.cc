// The decoder plumbing of the modes over query events: where their events are
// consumed, and what the decoders' waiting requests tell about the times of
// the events still to come.

#include <algorithm>
#include <cstdint>

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

// The MongoDB decoder of one connection. It notes, after each call, whether the
// decoder holds requests (awaiting a reply, or a request message awaiting more
// data), and the earliest time of the request data it was given since it last
// held none: an event it emits later carries such a time (or a later one).
class QueryEventMode::Decoder : public tcp::TcpConnectionHandler {
 public:
  explicit Decoder(QueryEventMode& mode) : mode_(mode), decoder_(*mode.events_) {
    if (mode_.on_capture_thread_) {
      index_ = mode_.decoders_.size();
      mode_.decoders_.push_back(this);
    }
  }
  ~Decoder() override {
    if (!mode_.on_capture_thread_) return;
    std::vector<Decoder*>& all = mode_.decoders_;
    all[index_] = all.back();
    all[index_]->index_ = index_;
    all.pop_back();
  }

  void OnClear() override {
    decoder_.OnClear();
    After(tcp::kZeroTime, false);
  }
  void OnReset() override {
    decoder_.OnReset();
    After(tcp::kZeroTime, false);
  }
  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* r) override {
    if (ts != tcp::kZeroTime) last_request_ns_ = Nanos(ts);
    const tcp::DecoderResponse got = decoder_.OnRequest(ts, r);
    After(ts, r != nullptr && got == tcp::DecoderResponse::kNeedMore);
    return got;
  }
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* r) override {
    // A reply turn ends the request turn: an incomplete request is abandoned.
    const tcp::DecoderResponse got = decoder_.OnResponse(ts, r);
    After(ts, false);
    return got;
  }

  // INT64_MAX when the decoder holds no request.
  int64_t OldestRequestNs() const { return oldest_ns_; }

 private:
  void After(tcp::Time ts, bool request_incomplete) {
    if (!request_incomplete && decoder_.PendingCount() == 0) {
      oldest_ns_ = INT64_MAX;
    } else {
      // A request event carries the time of the request data it was decoded
      // from, the last given before it was made.
      oldest_ns_ = std::min(oldest_ns_, last_request_ns_);
    }
    if (mode_.on_capture_thread_) mode_.ConsumeQueued();
    mode_.AfterDecoderCall(ts);
  }

  QueryEventMode& mode_;
  mongo::MongoDBConnectionState decoder_;
  size_t index_ = 0;
  int64_t oldest_ns_ = INT64_MAX;
  int64_t last_request_ns_ = INT64_MAX;
};

QueryEventMode::QueryEventMode()
    : events_(std::make_unique<mongo::EventQueue>(mongo::kEventQueueCapacity)) {}

QueryEventMode::~QueryEventMode() {
  events_->Close();
  runs_.Close();
  if (collector_.joinable()) collector_.join();
}

void QueryEventMode::SetCapture(bool handlers_on_capture_thread, bool file) {
  on_capture_thread_ = handlers_on_capture_thread;
  // A run waits for enough events, which live traffic may take long to bring.
  in_runs_ = on_capture_thread_ && file && ConsumesInRuns();
  // Looking at the queue takes its lock: from a file, where nobody waits for
  // an event, it is looked at after every few decoder calls only.
  look_every_ = file ? 32 : 1;
  // The events of a decoder call wait in the queue until the call returns: it
  // must take them all, however many the call's data holds.
  if (on_capture_thread_) events_ = std::make_unique<mongo::EventQueue>(SIZE_MAX);
}

void QueryEventMode::StartCollector() {
  if (!on_capture_thread_) {
    collector_ = std::thread([this] {
      while (auto ev = events_->Recv()) {
        Consume(*ev);
        consumed_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  } else if (in_runs_) {
    collector_ = std::thread([this] {
      while (auto run = runs_.Recv()) {
        for (const std::shared_ptr<mongo::QueryEvent>& ev : *run) Consume(ev);
        consumed_.fetch_add(run->size(), std::memory_order_relaxed);
      }
    });
  }
}

tcp::TcpConnectionHandlerFactory QueryEventMode::Factory() {
  if (!collector_.joinable()) StartCollector();
  return [this](const tcp::ConnectionInfo&) { return std::make_unique<Decoder>(*this); };
}

void QueryEventMode::ConsumeQueued(bool all) {
  if (!all && ++calls_unlooked_ < look_every_) return;
  calls_unlooked_ = 0;
  // A run of this many events costs the collector one wake-up at most.
  constexpr size_t kRunLength = 256;
  if (in_runs_) {
    if (!all && events_->Len() < kRunLength) return;
    if (events_->TryRecvAll(run_) == base::RecvStatus::kValue) (void)runs_.Send(std::move(run_));
    run_ = Run();
    return;
  }
  if (events_->TryRecvAll(run_) != base::RecvStatus::kValue) return;
  for (const std::shared_ptr<mongo::QueryEvent>& ev : run_) Consume(ev);
  consumed_.fetch_add(run_.size(), std::memory_order_relaxed);
  run_.clear();
}

int64_t QueryEventMode::OldestWaitingRequestNs() const {
  int64_t oldest = INT64_MAX;
  for (const Decoder* d : decoders_) oldest = std::min(oldest, d->OldestRequestNs());
  return oldest;
}

void QueryEventMode::Drain() {
  if (on_capture_thread_) ConsumeQueued(true);
  events_->Close();
  runs_.Close();
  if (collector_.joinable()) collector_.join();
}

void QueryEventMode::Finish(const capture::ReadProgress&) {
  Drain();
  Done();
}

}  // namespace nb::digest_tool
