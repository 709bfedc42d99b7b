// The shared whole-second ticker that drives every periodic task.
//
// The ticker ticks on a fixed period aligned to the wall clock and hands each
// tick to named subscribers, each through a queue holding at most one tick.
// Delivery never waits: a tick that finds the previous one still unread
// replaces it and counts as dropped, so a slow subscriber delays nobody. A
// closed tick queue tells its subscriber to end: it closes on Unsubscribe,
// Nuke, too many lost ticks (NukeOnDroppedRate), replacement by a newer
// subscription of the same name, and once the ticker has stopped.
//
// After Stop, FinishCh() closes as soon as no subscriber is left, which is how
// the driver knows every periodic task has ended.
//
// Thread-safe: every operation of Ticker and Subscriber takes the ticker's
// one lock briefly and never waits while holding it. A Subscriber keeps its
// ticker alive; destroying a Subscriber unsubscribes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "tick/clock.h"

namespace nb::tick {

class Ticker;

namespace detail {
struct SubscriberState;
}

class Subscriber {
 public:
  Subscriber(std::shared_ptr<Ticker> owner, std::shared_ptr<detail::SubscriberState> state);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // The tick queue. The first call starts delivery: ticks go only to
  // subscribers that have asked for their queue.
  base::Chan<TimePoint>& C();
  std::string Name() const;
  // Closes the queue; the name stays subscribed until Unsubscribe.
  void Nuke();
  // Closes the queue once more than `percent` of the last 32 ticks were lost
  // (a run of consecutive losses counts once). Outside 1..99 the watch is off.
  void NukeOnDroppedRate(int percent);
  bool NukedByDroppedRate() const;
  // Delivers every period-th tick, the first after `phase` skipped ones
  // (phase outside 0..period-1: the next tick). A period below 1 stops delivery.
  void SetPeriod(int period, int phase);
  void Unsubscribe();

 private:
  std::shared_ptr<Ticker> owner_;
  std::shared_ptr<detail::SubscriberState> state_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Ticks every `period`. With `offset` >= 0 the ticks fall at `offset`
  // past each multiple of `period` since the Unix epoch, and the first tick
  // comes as soon as that point is reached; with a negative offset they run
  // from now, without a first immediate tick. The agent uses one second for
  // both: ticks on whole seconds.
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds period,
                                     std::chrono::nanoseconds offset,
                                     std::shared_ptr<Clock> clock = SystemClock());
  class Key {  // lets only New construct
    friend class Ticker;
    Key() = default;
  };
  Ticker(Key, std::shared_ptr<Clock> clock);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ticks dropped over all subscribers.
  int64_t Dropped() const;
  // Each current subscriber's dropped ticks, and the total under "ticker".
  std::map<std::string, int64_t> DroppedDetails() const;
  // A registered subscriber that never receives a tick (its queue is closed
  // at once): it is tracked for IsSubscribed, DroppedDetails and the finish
  // signal until it unsubscribes.
  std::unique_ptr<Subscriber> DrySubscribe(std::string_view name);
  // Closed once stopped and no subscriber is left.
  SignalChan& FinishCh();
  bool IsSubscribed(std::string_view name) const;
  void Stop();
  SignalChan& StopCh();
  bool Stopped() const;
  // Replaces (and closes) an earlier subscriber of the same name, carrying
  // over its dropped count. After Stop the queue comes already closed.
  std::unique_ptr<Subscriber> Subscribe(std::string_view name);
  // Stops the ticker when `token` is stopped. Call it once, while setting
  // the ticker up.
  Ticker& WithContext(std::stop_token token);

 private:
  friend class Subscriber;
  void Run(std::chrono::nanoseconds period, std::chrono::nanoseconds offset);
  void Deliver(TimePoint t);
  void CloseAllLocked();
  std::unique_ptr<Subscriber> SubscribeAs(std::string_view name, bool dry);
  void UnsubscribeLocked(detail::SubscriberState& s);

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::SubscriberState>, std::less<>> subscribers_;
  SignalChan stop_ch_{0};
  SignalChan finish_ch_{0};
  bool stopped_ = false;
  int64_t dropped_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> context_stop_;
  std::jthread loop_;  // last: joined before the fields above go
};

}  // namespace nb::tick
