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
// - Batches: RecvAll takes everything queued at once, SendAll queues a run of
//   values in order (waiting for room as Send does), TrySendSome queues the
//   longest prefix of a run that fits now. A batch is one value after another
//   as far as every other operation can tell; it only costs one lock and at
//   most one wake-up where single values would cost one each.
// Thread-safe; all operations may be called from any thread. No lock of ours
// is held while a caller's code runs. The owner may destroy a channel as soon
// as it has received the last value it expects (or seen the close), even while
// the Send or Close on the other side has yet to return: the destructor waits
// for those.
//
// A thread that moves values through a channel pays for the lock, and for a
// wake-up (a system call, and on a busy CPU a context switch) only when the
// other side sleeps: receivers are woken only while one waits for a value,
// senders only while one waits for room or for a hand-over to be taken. The
// wake-up is issued after the lock is released, so the woken thread does not
// block on it at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace nb::base {

enum class RecvStatus { kValue, kEmpty, kClosed };

namespace detail {

// One Select call waiting on several channels.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  // Called with the lock of a channel the waiter is registered with. Select
  // unregisters from every channel, under its lock, before the waiter goes
  // away, so the waiter outlives this call even though cv is notified after
  // mu is released.
  void Signal() {
    {
      std::lock_guard lock(mu);
      if (signaled) return;
      signaled = true;
    }
    cv.notify_one();
  }
};

// The type-independent half of a channel: its lock, the threads blocked on it
// and the Select waiters registered with it. Lock order: channel lock, then a
// waiter's lock.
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
  enum class Wake : uint8_t { kNone, kOne, kAll };

  ChanCore() = default;
  // Waits for the threads still inside a call that cannot block any more: a
  // notifier that has released the lock, a hand-over sender whose value was
  // taken.
  ~ChanCore() {
    std::unique_lock lock(mu_);
    while (finishing_ != 0 || notifying_.load(std::memory_order_acquire) != 0) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

  void NotifyWaitersLocked() {
    for (SelectWaiter* w : waiters_) w->Signal();
  }
  // Whom to wake once `n` values were queued, or `n` taken.
  Wake ReceiverWake(size_t n) const {
    return recv_waiting_ == 0 ? Wake::kNone : n == 1 ? Wake::kOne : Wake::kAll;
  }
  Wake SenderWake(size_t n, bool hand_over) const {
    return send_waiting_ == 0     ? Wake::kNone
           : n == 1 && !hand_over ? Wake::kOne
                                  : Wake::kAll;  // each hand-over waits for its own value
  }
  // Releases the lock, then wakes receivers and senders as asked.
  void UnlockAndWake(std::unique_lock<std::mutex>& lock, Wake receivers, Wake senders) {
    if (receivers == Wake::kNone && senders == Wake::kNone) {
      lock.unlock();
      return;
    }
    notifying_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    Notify(recv_cv_, receivers);
    Notify(send_cv_, senders);
    notifying_.fetch_sub(1, std::memory_order_release);
  }
  static void Notify(std::condition_variable& cv, Wake w) {
    if (w == Wake::kOne) cv.notify_one();
    if (w == Wake::kAll) cv.notify_all();
  }

  mutable std::mutex mu_;
  std::vector<SelectWaiter*> waiters_;
  size_t recv_waiting_ = 0;  // threads blocked in Recv, RecvAll or RecvUntil
  size_t send_waiting_ = 0;  // threads blocked for room or for a hand-over
  size_t finishing_ = 0;     // hand-over senders whose value was taken
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::atomic<int> notifying_{0};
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
    if (!WaitForRoom(lock)) return false;
    Push(std::move(value));
    Queued(lock, 1);
    return true;
  }

  // Like Send, but gives up at the deadline (returns false then too).
  template <typename Clock, typename Dur>
  bool SendUntil(T value, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (cap_ == 0) return HandOver(lock, std::move(value), &deadline);
    if (!WaitForRoom(lock, &deadline)) return false;
    Push(std::move(value));
    Queued(lock, 1);
    return true;
  }

  // Sends copies of `values` in order as Send would, queuing as many at a
  // time as there is room for. Returns how many were sent: all of them unless
  // the channel was closed first (capacity 0: how many were taken).
  size_t SendAll(std::span<const T> values) {
    std::unique_lock lock(mu_);
    size_t sent = 0;
    if (cap_ == 0) {
      while (sent < values.size() && HandOver(lock, T(values[sent]))) ++sent;
      return sent;
    }
    while (sent < values.size()) {
      if (!lock.owns_lock()) lock.lock();
      if (!WaitForRoom(lock)) break;
      const size_t n = std::min(cap_ - items_.size(), values.size() - sent);
      for (size_t i = 0; i < n; ++i) Push(T(values[sent++]));
      Queued(lock, n);
    }
    return sent;
  }

  // Never blocks: false when full, closed, or (capacity 0) nobody is waiting.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (Room() == 0) return false;
    Push(std::move(value));
    Queued(lock, 1);
    return true;
  }

  // Never blocks: queues copies of the longest prefix of `values` that
  // TrySend would take one by one right now, and returns its length.
  size_t TrySendSome(std::span<const T> values) {
    std::unique_lock lock(mu_);
    const size_t n = std::min(Room(), values.size());
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) Push(T(values[i]));
    Queued(lock, n);
    return n;
  }

  // Blocks until a value arrives (returned) or the channel is closed and
  // drained (nullopt).
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    WaitForValue(lock);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(Pop());
    Taken(lock, 1);
    return v;
  }

  // Blocks like Recv, then replaces the contents of `out` (its capacity is
  // kept) with every value queued, oldest first. Returns false, with `out`
  // empty, when the channel is closed and drained.
  bool RecvAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    WaitForValue(lock);
    if (items_.empty()) return false;
    Taken(lock, TakeAll(out));
    return true;
  }

  // Waits until the deadline at most: kValue, kClosed, or kEmpty on time-out.
  template <typename Clock, typename Dur>
  RecvStatus RecvUntil(T& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    const bool ready = WaitForValue(lock, &deadline);
    if (!items_.empty()) {
      out = Pop();
      Taken(lock, 1);
      return RecvStatus::kValue;
    }
    return ready ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  RecvStatus TryRecv(T& out) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
      out = Pop();
      Taken(lock, 1);
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Never blocks: like RecvAll when a value is queued (kValue); otherwise
  // `out` is left empty and the result is kEmpty or kClosed.
  RecvStatus TryRecvAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
      Taken(lock, TakeAll(out));
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    NotifyWaitersLocked();
    UnlockAndWake(lock, recv_waiting_ > 0 ? Wake::kAll : Wake::kNone,
                  send_waiting_ > 0 ? Wake::kAll : Wake::kNone);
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
    bool handed = false;  // a HandOver waits for it to be taken
  };

  // How many more values TrySend may queue now.
  size_t Room() const {
    if (closed_) return 0;
    const size_t room = cap_ > 0 ? cap_ : recv_waiting_ + waiters_.size();
    return room > items_.size() ? room - items_.size() : 0;
  }

  template <typename TP = std::chrono::steady_clock::time_point>
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, const TP* deadline = nullptr) {
    auto room = [&] { return closed_ || items_.size() < cap_; };
    if (!room()) {
      ++send_waiting_;
      if (deadline) {
        send_cv_.wait_until(lock, *deadline, room);
      } else {
        send_cv_.wait(lock, room);
      }
      --send_waiting_;
    }
    return !closed_ && items_.size() < cap_;
  }

  // True when a value is queued or the channel closed (false: timed out).
  template <typename TP = std::chrono::steady_clock::time_point>
  bool WaitForValue(std::unique_lock<std::mutex>& lock, const TP* deadline = nullptr) {
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (ready()) return true;
    ++recv_waiting_;
    bool ok = true;
    if (deadline) {
      ok = recv_cv_.wait_until(lock, *deadline, ready);
    } else {
      recv_cv_.wait(lock, ready);
    }
    --recv_waiting_;
    return ok;
  }

  void Push(T&& value) { items_.push_back(Item{next_seq_++, std::move(value)}); }
  // After queuing n values: wakes Select waiters and receivers; releases the lock.
  void Queued(std::unique_lock<std::mutex>& lock, size_t n) {
    NotifyWaitersLocked();
    UnlockAndWake(lock, ReceiverWake(n), Wake::kNone);
  }

  T Pop() {
    Item& i = items_.front();
    finishing_ += i.handed;
    T v = std::move(i.value);
    items_.pop_front();
    return v;
  }
  size_t TakeAll(std::vector<T>& out) {
    const size_t n = items_.size();
    out.reserve(n);
    for (Item& i : items_) {
      finishing_ += i.handed;
      out.push_back(std::move(i.value));
    }
    items_.clear();
    return n;
  }
  // After taking n values: wakes senders waiting for room or for their
  // hand-over; releases the lock.
  void Taken(std::unique_lock<std::mutex>& lock, size_t n) {
    UnlockAndWake(lock, Wake::kNone, SenderWake(n, cap_ == 0));
  }

  // Returns with the lock held.
  template <typename TP = std::chrono::steady_clock::time_point>
  bool HandOver(std::unique_lock<std::mutex>& lock, T&& value, const TP* deadline = nullptr) {
    if (closed_) return false;
    const uint64_t seq = next_seq_;
    Push(std::move(value));
    items_.back().handed = true;
    NotifyWaitersLocked();
    // Notified under the lock: this thread waits on the channel right after.
    if (recv_waiting_ > 0) recv_cv_.notify_one();
    // Receivers take values from the front, so ours is taken once the front
    // has moved past it.
    auto taken = [&] { return items_.empty() || items_.front().seq > seq; };
    ++send_waiting_;
    if (deadline) {
      send_cv_.wait_until(lock, *deadline, [&] { return closed_ || taken(); });
    } else {
      send_cv_.wait(lock, [&] { return closed_ || taken(); });
    }
    --send_waiting_;
    if (taken()) {
      --finishing_;
      return true;
    }
    std::erase_if(items_, [&](const Item& i) { return i.seq == seq; });
    return false;
  }

  const size_t cap_;
  std::deque<Item> items_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;
};

// One receive case of a Select. On firing, *out holds the value (RecvAll:
// every value that was queued) and *ok is true, or *ok is false when the
// channel was closed and drained.
class SelectCase {
 public:
  template <typename T>
  static SelectCase Recv(Chan<T>& ch, T* out, bool* ok = nullptr) {
    return SelectCase(&ch, out, ok, [](detail::ChanCore* chan, void* dst) {
      return static_cast<Chan<T>*>(chan)->TryRecv(*static_cast<T*>(dst));
    });
  }
  template <typename T>
  static SelectCase RecvAll(Chan<T>& ch, std::vector<T>* out, bool* ok = nullptr) {
    return SelectCase(&ch, out, ok, [](detail::ChanCore* chan, void* dst) {
      return static_cast<Chan<T>*>(chan)->TryRecvAll(*static_cast<std::vector<T>*>(dst));
    });
  }

 private:
  using TryFn = RecvStatus (*)(detail::ChanCore*, void*);
  SelectCase(detail::ChanCore* chan, void* out, bool* ok, TryFn try_fn)
      : chan_(chan), out_(out), ok_(ok), try_(try_fn) {}

  friend int SelectImpl(std::span<SelectCase>, bool, const std::chrono::steady_clock::time_point*);
  detail::ChanCore* chan_;
  void* out_;
  bool* ok_;
  TryFn try_;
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
