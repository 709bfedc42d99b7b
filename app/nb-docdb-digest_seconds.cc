#include "nb-docdb-digest_seconds.h"

#include <algorithm>
#include <chrono>

namespace nb::digest_tool {

namespace {

constexpr int64_t kSecond = 1000000000;

// The Unix second of a time in nanoseconds, rounded down.
int64_t SecondOf(int64_t ns) { return ns / kSecond - (ns % kSecond < 0); }

}  // namespace

void PerSecondMode::Clock::See(tcp::Time ts) {
  if (ts == tcp::kZeroTime) return;
  const int64_t n = Nanos(ts);
  int64_t cur = first.load();
  while (n < cur && !first.compare_exchange_weak(cur, n)) {
  }
  cur = last.load();
  while (n > cur && !last.compare_exchange_weak(cur, n)) {
  }
}

bool PerSecondMode::Span(int64_t& first_ns, int64_t& last_ns) const {
  first_ns = clock_.first.load();
  last_ns = clock_.last.load();
  return first_ns <= last_ns;  // else no traffic
}

void PerSecondMode::Consume(const std::shared_ptr<mongo::QueryEvent>& e) {
  const CompactEvents::Event c = kept_.Keep(*e);
  // The tick at second S counts the events before S.
  int64_t tick = SecondOf(c.ts_ns) + 1;
  if (metrics_ && tick < next_tick_) tick = next_tick_;  // its tick has run
  open_[tick].push_back(c);
}

void PerSecondMode::AfterDecoderCall(tcp::Time ts) {
  clock_.See(ts);
  if (!DecodersOnCaptureThread()) return;
  const int64_t last = clock_.last.load(std::memory_order_relaxed);
  if (last == INT64_MIN || SecondOf(last) <= checked_second_) return;
  // Once per second of capture time: the events still to come carry a time
  // from now on (the capture's packets come in time order) or that of a
  // request a decoder holds.
  checked_second_ = SecondOf(last);
  ConsumeWaiting();  // the events emitted so far count before the ticks run
  RunTicksUpTo(SecondOf(std::min(last, OldestWaitingRequestNs())));
}

void PerSecondMode::RunTicksUpTo(int64_t tick) {
  if (!metrics_) {
    const int64_t first = SecondOf(clock_.first.load());
    if (tick < first) return;
    metrics_ = std::make_unique<metrics::QueryMetrics>(Options(), nullptr, nullptr, nullptr,
                                                       static_cast<base::Ts>(first));
    next_tick_ = first;
  }
  for (; next_tick_ <= tick; ++next_tick_) {
    while (!open_.empty() && open_.begin()->first <= next_tick_) {
      const std::vector<CompactEvents::Event>& events = open_.begin()->second;
      // In the order of their times, equal times in arrival order: sorting
      // (time, arrival) pairs moves a quarter of the bytes the events hold.
      order_.clear();
      for (size_t i = 0; i < events.size(); ++i) order_.emplace_back(events[i].ts_ns, i);
      std::sort(order_.begin(), order_.end());
      for (const auto& [ts, i] : order_) {
        kept_.Restore(events[i], replayed_);
        metrics_->OnEvent(replayed_);
      }
      open_.erase(open_.begin());
    }
    const auto second = static_cast<base::Ts>(next_tick_);
    if (auto sample = metrics_->OnTick(second)) OnSample(*sample);
    if (second % 60 == 0) metrics_->OnMinute();
  }
}

void PerSecondMode::Done() {
  int64_t first_ns = 0, last_ns = 0;
  if (Span(first_ns, last_ns)) RunTicksUpTo(SecondOf(last_ns) + 1);
}

}  // namespace nb::digest_tool
