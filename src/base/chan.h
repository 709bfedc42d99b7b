// Chan<T>: a bounded queue with the semantics of a Go channel, and Select over
// several receive cases.
//
// - Capacity c > 0: Send blocks while c values are queued. Capacity 0 is a
//   hand-over: Send returns only once a receiver has taken the value.
// - Close() is the stop request for the reader: receivers drain what is
//   queued, then see the close. Sends after Close (and hand-overs still
//   waiting when it comes) fail and drop the value. Close is idempotent.
// - TrySend/TryRecv never block. On capacity 0, TrySend succeeds only while a
//   receiver (blocked Recv or Select) is waiting.
// Thread-safe; all operations may be called from any thread. No lock of ours
// is held while a caller's code runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace nb::base {

enum class RecvStatus { kValue, kEmpty, kClosed };

namespace detail {

// One Select call waiting on several channels.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  void Signal() {
    std::lock_guard lock(mu);
    signaled = true;
    cv.notify_one();
  }
};

// The type-independent half of a channel: its lock and the Select waiters
// registered with it. Lock order: channel lock, then a waiter's lock.
class ChanCore {
 public:
  void AddWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 protected:
  void NotifyWaitersLocked() {
    for (SelectWaiter* w : waiters_) w->Signal();
  }
  mutable std::mutex mu_;
  std::vector<SelectWaiter*> waiters_;
};

}  // namespace detail

template <typename T>
class Chan : public detail::ChanCore {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full (capacity 0: until a receiver takes the
  // value). Returns false, dropping the value, when the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (cap_ == 0) return HandOver(lock, std::move(value));
    send_cv_.wait(lock, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    Push(std::move(value));
    return true;
  }

  // Like Send, but gives up at the deadline (returns false then too).
  template <typename Clock, typename Dur>
  bool SendUntil(T value, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (cap_ == 0) return HandOver(lock, std::move(value), &deadline);
    if (!send_cv_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < cap_; }))
      return false;
    if (closed_) return false;
    Push(std::move(value));
    return true;
  }

  // Never blocks: false when full, closed, or (capacity 0) nobody is waiting.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    size_t room = cap_ > 0 ? cap_ : receivers_waiting_ + waiters_.size();
    if (items_.size() >= room) return false;
    Push(std::move(value));
    return true;
  }

  // Blocks until a value arrives (returned) or the channel is closed and
  // drained (nullopt).
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    NotifyWaitersLocked();  // a hand-over TrySend may now succeed
    recv_cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  // Waits until the deadline at most: kValue, kClosed, or kEmpty on time-out.
  template <typename Clock, typename Dur>
  RecvStatus RecvUntil(T& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    bool ready =
        recv_cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    if (!items_.empty()) {
      out = Pop();
      return RecvStatus::kValue;
    }
    return ready ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  RecvStatus TryRecv(T& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      out = Pop();
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    NotifyWaitersLocked();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return cap_ == 0 ? 0 : items_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };

  void Push(T&& value) {
    items_.push_back(Item{next_seq_++, std::move(value)});
    recv_cv_.notify_one();
    NotifyWaitersLocked();
  }
  T Pop() {
    T v = std::move(items_.front().value);
    items_.pop_front();
    send_cv_.notify_all();  // room for a sender, or a hand-over completed
    return v;
  }

  template <typename TP = std::chrono::steady_clock::time_point>
  bool HandOver(std::unique_lock<std::mutex>& lock, T&& value, const TP* deadline = nullptr) {
    if (closed_) return false;
    uint64_t seq = next_seq_;
    Push(std::move(value));
    // Receivers take values from the front, so ours is taken once the front
    // has moved past it.
    auto taken = [&] { return items_.empty() || items_.front().seq > seq; };
    if (deadline) {
      send_cv_.wait_until(lock, *deadline, [&] { return closed_ || taken(); });
    } else {
      send_cv_.wait(lock, [&] { return closed_ || taken(); });
    }
    if (taken()) return true;
    std::erase_if(items_, [&](const Item& i) { return i.seq == seq; });
    return false;
  }

  const size_t cap_;
  std::deque<Item> items_;
  uint64_t next_seq_ = 0;
  size_t receivers_waiting_ = 0;
  bool closed_ = false;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
};

// One receive case of a Select. On firing, *out holds the value and *ok is
// true, or *ok is false when the channel was closed and drained.
class SelectCase {
 public:
  template <typename T>
  static SelectCase Recv(Chan<T>& ch, T* out, bool* ok = nullptr) {
    SelectCase c;
    c.chan_ = &ch;
    c.out_ = out;
    c.ok_ = ok;
    c.try_ = [](detail::ChanCore* chan, void* dst) {
      return static_cast<Chan<T>*>(chan)->TryRecv(*static_cast<T*>(dst));
    };
    return c;
  }

 private:
  friend int SelectImpl(std::span<SelectCase>, bool,
                        const std::chrono::steady_clock::time_point*);
  detail::ChanCore* chan_ = nullptr;
  void* out_ = nullptr;
  bool* ok_ = nullptr;
  RecvStatus (*try_)(detail::ChanCore*, void*) = nullptr;
};

int SelectImpl(std::span<SelectCase> cases, bool nonblocking,
               const std::chrono::steady_clock::time_point* deadline);

// Waits until one case is ready and returns its index. Ready cases are tried
// from a rotating start so that none starves.
inline int Select(std::span<SelectCase> cases) { return SelectImpl(cases, false, nullptr); }
inline int Select(std::initializer_list<SelectCase> cases) {
  std::vector<SelectCase> v(cases);
  return SelectImpl(v, false, nullptr);
}
// With a default: returns -1 at once when no case is ready.
inline int SelectOrDefault(std::initializer_list<SelectCase> cases) {
  std::vector<SelectCase> v(cases);
  return SelectImpl(v, true, nullptr);
}
// Returns -1 when the deadline passes first.
inline int SelectUntil(std::initializer_list<SelectCase> cases,
                       std::chrono::steady_clock::time_point deadline) {
  std::vector<SelectCase> v(cases);
  return SelectImpl(v, false, &deadline);
}

}  // namespace nb::base
