/*
 * Runs posted tasks on a fixed set of detached worker threads and fires timer deadlines from one
 * separate timer thread. Post appends to a FIFO and wakes one worker. At pushes a weak entry into
 * a min-heap keyed by deadline, waking the timer thread only when the new entry becomes the
 * earliest. Work and timers each have their own mutex, so queuing a timer never waits on the ready
 * queue.
 */
#include "tcp/strand_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace nb::tcp {

struct StrandPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Task>> ready;

  struct Timer {
    Clock::time_point when;
    std::weak_ptr<Task> task;
    // With std::greater this makes the priority_queue a min-heap, so top() is the earliest
    // deadline.
    bool operator>(const Timer& o) const { return when > o.when; }
  };
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
};

StrandPool& StrandPool::Shared() {
  static StrandPool* pool =
      new StrandPool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  return *pool;
}

StrandPool::StrandPool(int workers) : state_(std::make_unique<State>()) {
  for (int i = 0; i < workers; ++i) {
    std::thread([this] {
      base::SetCurrentThreadName("tcp-strand");
      WorkerLoop();
    }).detach();
  }
  std::thread([this] {
    base::SetCurrentThreadName("tcp-timers");
    TimerLoop();
  }).detach();
}

void StrandPool::Post(std::shared_ptr<Task> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->ready.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

void StrandPool::At(Clock::time_point when, std::weak_ptr<Task> task) {
  bool earliest;
  {
    std::lock_guard lock(state_->timer_mu);
    // Only a new earliest entry shortens the timer thread's sleep; a later one is found when the
    // current top has fired.
    earliest = state_->timers.empty() || when < state_->timers.top().when;
    state_->timers.push({when, std::move(task)});
  }
  if (earliest) state_->timer_cv.notify_one();
}

void StrandPool::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(state_->mu);
      // The predicate covers spurious wakeups and a notify already taken by another worker.
      state_->cv.wait(lock, [&] { return !state_->ready.empty(); });
      task = std::move(state_->ready.front());
      state_->ready.pop_front();
    }
    // Runs outside the lock so other workers can keep taking tasks while this one runs.
    task->RunSome();
  }
}

void StrandPool::TimerLoop() {
  std::unique_lock lock(state_->timer_mu);
  for (;;) {
    if (state_->timers.empty()) {
      // With no entries there is no deadline to wait for, so this sleeps until At notifies.
      state_->timer_cv.wait(lock);
      continue;
    }
    Clock::time_point when = state_->timers.top().when;
    if (Clock::now() < when) {
      // Returns at the deadline or when At queues an earlier entry; either way the loop re-reads
      // the top.
      state_->timer_cv.wait_until(lock, when);
      continue;
    }
    std::weak_ptr<Task> weak = state_->timers.top().task;
    state_->timers.pop();
    // Unlocked so TimerFired may call At, which takes the same non-recursive mutex.
    lock.unlock();
    std::optional<Clock::time_point> again;
    // A task already destroyed drops its entry. The task gets the queued deadline `when`, not the
    // wake time, so it can tell which entry fired.
    if (std::shared_ptr<Task> task = weak.lock()) again = task->TimerFired(when, Clock::now());
    lock.lock();
    if (again) state_->timers.push({*again, std::move(weak)});
  }
}

}  // namespace nb::tcp
