/*
 * Hands ticks from one timer thread to named subscriptions. New starts Run on its own thread: Run
 * may sleep to the aligned point, then makes the timer and calls Deliver for each tick until
 * stop_ch_ closes, then closes every queue. Deliver walks subscribers_ under mu_, applying each
 * subscription's skip count, replacing an unread tick and feeding the loss watch. Subscriber
 * handles share a SubscriberState with the map and touch it only under the ticker's lock. Stop,
 * Unsubscribe and SubscribeAs decide together when finish_ch_ closes.
 */
#include "tick/ticker.h"

#include <bit>
#include <utility>

#include "base/thread.h"

namespace nb::tick {

namespace detail {

// One subscription. Every field is guarded by the owning ticker's lock.
struct SubscriberState {
  explicit SubscriberState(std::string n) : name(std::move(n)) {}

  // The delivery history of the loss watch: the last 32 outcomes, newest in
  // bit 0, 1 for delivered.
  struct History {
    uint32_t val = 0;
    uint32_t samples = 0;  // outcomes recorded, at most 31
    void Record(bool delivered) {
      val = val << 1 | (delivered ? 1u : 0u);
      if (samples < 31) ++samples;
    }
    // Always divides by 32, so bits never set count as losses: alternating outcomes leave 16 ones,
    // which gives 50.
    int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
  };

  void CloseQueue() {
    if (ch_closed) return;
    ch.Close();
    ch_closed = true;
  }

  const std::string name;
  base::Chan<TimePoint> ch{1};
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int period = 1;
  // Ticks still to pass over before the next delivery; the -1 set for a period below 1 only goes
  // further negative in Deliver, so it never reaches 0 and nothing is delivered.
  int ticks_to_skip = 0;
  int min_success_pct = 0;  // 0: no loss watch
  std::optional<History> success;
};

}  // namespace detail

using detail::SubscriberState;

// ---- Subscriber

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::shared_ptr<SubscriberState> state)
    : owner_(std::move(owner)), state_(std::move(state)) {}

Subscriber::~Subscriber() { Unsubscribe(); }

// Setting started here is what lets Deliver send to this queue; before the first call, ticks pass
// it by and are not counted as dropped.
base::Chan<TimePoint>& Subscriber::C() {
  std::lock_guard lock(owner_->mu_);
  state_->started = true;
  return state_->ch;
}

std::string Subscriber::Name() const { return state_->name; }

void Subscriber::Nuke() {
  std::lock_guard lock(owner_->mu_);
  state_->CloseQueue();
}

void Subscriber::NukeOnDroppedRate(int percent) {
  std::lock_guard lock(owner_->mu_);
  if (percent < 1 || percent > 99) {
    state_->min_success_pct = 0;
    state_->success.reset();
  } else {
    // Stored as the lowest acceptable success percentage: percent 40 means at least 60 must be
    // delivered. A fresh History restarts the window.
    state_->min_success_pct = 100 - percent;
    state_->success = SubscriberState::History{};
  }
  state_->last_tick_lost = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard lock(owner_->mu_);
  return state_->nuked_by_lost_ticks;
}

void Subscriber::SetPeriod(int period, int phase) {
  std::lock_guard lock(owner_->mu_);
  SubscriberState& s = *state_;
  bool changed = period < 1 || period != s.period;
  if (period < 1) {
    s.period = 0;
    s.ticks_to_skip = -1;
  } else {
    s.period = period;
    // Example: period 5 and phase 2 give 2 ticks to skip, so ticks 3, 8 and 13 are delivered;
    // phase 7 is out of range and gives 0, so the next tick is delivered.
    s.ticks_to_skip = phase >= 0 && phase < period ? period - phase - 1 : 0;
  }
  // A tick still waiting belongs to the old rhythm: take it back, and count
  // it as one of the ticks to skip.
  TimePoint stale;
  // Only when the rhythm changes and the queue is live. A waiting tick is taken back even when
  // nothing is left to skip; it just lowers the skip count when one is pending.
  if (changed && s.started && !s.ch_closed && s.ch.TryRecv(stale) == base::RecvStatus::kValue &&
      s.ticks_to_skip > 0) {
    --s.ticks_to_skip;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard lock(owner_->mu_);
  owner_->UnsubscribeLocked(*state_);
}

// ---- Ticker

Ticker::Ticker(Key, std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Ticker::~Ticker() {
  context_stop_.reset();  // no Stop from the context while going away
  Stop();
}

std::shared_ptr<Ticker> Ticker::New(std::chrono::nanoseconds period,
                                    std::chrono::nanoseconds offset, std::shared_ptr<Clock> clock) {
  auto t = std::make_shared<Ticker>(Key(), std::move(clock));
  // The loop holds no reference: the destructor stops it and joins.
  t->loop_ =
      base::StartThread("ticker", [raw = t.get(), period, offset] { raw->Run(period, offset); });
  return t;
}

void Ticker::Run(std::chrono::nanoseconds period, std::chrono::nanoseconds offset) {
  const bool aligned = offset >= std::chrono::nanoseconds(0);
  if (aligned) {
    auto since_epoch = clock_->Now().time_since_epoch();
    auto c = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % period;
    // Example: at 1,700,000,000.6s with period 5s and offset 2s, c is 0.6s, which is below the
    // offset, so it sleeps 1.4s; with offset 0 and c equal to 0 it does not sleep.
    if (c != offset) clock_->Sleep(c < offset ? offset - c : offset + period - c, stop_ch_);
  }
  std::unique_ptr<PeriodicTimer> timer = clock_->NewTimer(period);
  {
    std::lock_guard lock(mu_);
    // Stop may have come during the alignment sleep; returning here skips the aligned first tick
    // and closes every queue at once.
    if (stopped_) {
      CloseAllLocked();
      return;
    }
  }
  if (aligned) Deliver(clock_->Now());
  for (;;) {
    TimePoint t;
    std::monostate unused;
    int fired = base::Select(
        {base::SelectCase::Recv(timer->C(), &t), base::SelectCase::Recv(stop_ch_, &unused)});
    // Index 1 is the stop queue closing; the loop ends and the timer is destroyed on return.
    if (fired != 0) break;
    Deliver(t);
  }
  std::lock_guard lock(mu_);
  CloseAllLocked();
}

void Ticker::Deliver(TimePoint t) {
  std::lock_guard lock(mu_);
  for (auto& [name, sp] : subscribers_) {
    SubscriberState& s = *sp;
    if (!s.started || s.ch_closed) continue;
    if (s.ticks_to_skip != 0) {
      --s.ticks_to_skip;
      continue;
    }
    s.ticks_to_skip = s.period - 1;
    TimePoint stale;
    if (s.ch.TryRecv(stale) == base::RecvStatus::kValue) {
      ++s.dropped;
      ++dropped_;
      // A run of consecutive losses is recorded once.
      if (s.success && !s.last_tick_lost) {
        s.last_tick_lost = true;
        // The window is judged only once 31 outcomes are in, so early losses alone cannot close
        // the queue; reading every other tick, the first judged loss is tick 32.
        bool full = s.success->samples == 31;
        s.success->Record(false);
        if (full && s.success->PercentSuccess() < s.min_success_pct) {
          s.nuked_by_lost_ticks = true;
          s.CloseQueue();
          // Continue passes over the TrySend below, so nothing is sent to the now closed queue.
          continue;
        }
      }
    } else if (s.success) {
      s.last_tick_lost = false;
      s.success->Record(true);
    }
    s.ch.TrySend(t);
  }
}

void Ticker::CloseAllLocked() {
  for (auto& [name, s] : subscribers_) s->CloseQueue();
}

void Ticker::UnsubscribeLocked(SubscriberState& s) {
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    subscribers_.erase(s.name);
  }
  s.CloseQueue();
  // After Stop, the unsubscribe that empties the map closes finish_ch_; Stop itself handles a map
  // that is already empty.
  if (stopped_ && subscribers_.empty()) finish_ch_.Close();
}

int64_t Ticker::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped;
  out["ticker"] = dropped_;
  return out;
}

std::unique_ptr<Subscriber> Ticker::SubscribeAs(std::string_view name, bool dry) {
  std::lock_guard lock(mu_);
  auto s = std::make_shared<SubscriberState>(std::string(name));
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    // The old handle's own Unsubscribe must leave the new entry alone.
    s->dropped = it->second->dropped;
    it->second->CloseQueue();
    it->second->unsubscribed = true;
    it->second = s;
  } else {
    subscribers_.emplace(std::string(name), s);
  }
  // A dry or post-Stop subscription is still entered in the map, so it holds back finish_ch_ until
  // it unsubscribes.
  if (stopped_ || dry) s->CloseQueue();
  return std::make_unique<Subscriber>(shared_from_this(), s);
}

std::unique_ptr<Subscriber> Ticker::Subscribe(std::string_view name) {
  return SubscribeAs(name, false);
}

std::unique_ptr<Subscriber> Ticker::DrySubscribe(std::string_view name) {
  return SubscribeAs(name, true);
}

SignalChan& Ticker::FinishCh() { return finish_ch_; }
SignalChan& Ticker::StopCh() { return stop_ch_; }

bool Ticker::IsSubscribed(std::string_view name) const {
  std::lock_guard lock(mu_);
  return subscribers_.contains(name);
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_ch_.Close();  // the loop drops its timer and closes every queue
  if (subscribers_.empty()) finish_ch_.Close();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Ticker& Ticker::WithContext(std::stop_token token) {
  // Not under the lock: a token that has already stopped calls Stop here.
  context_stop_.emplace(std::move(token), [this] { Stop(); });
  return *this;
}

}  // namespace nb::tick
