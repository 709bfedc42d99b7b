/*
 * Implements State as CheckinState, which writes each status change of one task into a
 * TaskStatusTable under the task's name. Every change goes through Change under the state's mutex:
 * it stores the record, passes the stored status to the subscribed callback and, on exit, marks
 * the state finished. With a positive time-out, a watcher thread shares that mutex and the time of
 * the last change. The watcher stores "Timeout" whenever the task goes a full time-out without a
 * change. The jthread's destructor stops and joins it.
 */
#include "status/state.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/thread.h"
#include "log/log.h"

namespace nb::status {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeoutLogInterval = std::chrono::seconds(60);

class CheckinState final : public State {
 public:
  CheckinState(std::string_view name, std::chrono::nanoseconds timeout, TaskStatusTable& table)
      : name_(name), timeout_(timeout), table_(table) {
    log::Debugf("checkin start for {}", name_);
    table_.Update(name_, kStarted, "");
    // last_change_ is set only here, so it also tells whether a watcher exists; Change refreshes
    // it only when it is set.
    if (timeout_ > std::chrono::nanoseconds(0)) {
      last_change_ = Clock::now();
      watcher_ = base::StartThread("checkin-watch",
                                   [this](const std::stop_token& st) { WatchTimeout(st); });
    }
  }

  void CondOk(bool flag) override { Change(flag ? kOk : kError, ""); }
  void Error(std::string_view text) override { Change(kError, text); }
  void Exit() override {
    // When an exception is unwinding, this stores "Error" first, so the exited form becomes
    // "Exited" rather than "ExitedOK".
    if (std::uncaught_exceptions() > 0) Change(kError, "");
    Change(kExited, "");
  }
  std::string Get() const override { return table_.Get(name_); }
  std::string Name() const override { return name_; }
  void Ok() override { Change(kOk, ""); }
  void Subscribe(std::function<void(std::string_view)> callback) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  void Unfinished(std::string_view text) override { Change(kUnfinished, text); }
  void Warn(std::string_view text) override { Change(kWarn, text); }

 private:
  void Change(std::string_view status, std::string_view event) {
    std::lock_guard lock(mu_);
    if (exited_) {
      log::Errorf("checkin {} for exited {}", status, name_);
      std::abort();
    }
    std::string stored = table_.Update(name_, status, event);
    if (last_change_) last_change_ = Clock::now();
    if (status == kExited) {
      exited_ = true;
      // Wakes the watcher so that it ends now rather than at its next due time.
      cv_.notify_all();
    }
    if (callback_) callback_(stored);
  }

  void WatchTimeout(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> last_log;
    std::optional<Clock::time_point> fired_at;
    while (!exited_) {
      // After a time-out the watcher sleeps a full time-out again; a change
      // in between moves the next check to a time-out after that change.
      Clock::time_point since = *last_change_;
      if (fired_at && *fired_at > since) since = *fired_at;
      Clock::time_point due = since + timeout_;
      cv_.wait_until(lock, st, due, [&] { return exited_; });
      if (exited_ || st.stop_requested()) return;
      Clock::time_point now = Clock::now();
      // A plain change does not notify, so the watcher wakes at the old due time and this check
      // moves it on. With a 20 ms time-out and a change at 15 ms, it wakes at 20, finds the change
      // only 5 ms old, and next waits until 35.
      if (now < due || now < *last_change_ + timeout_) continue;
      fired_at = now;
      std::string stored = table_.Update(name_, kTimeout, "");
      // The callback runs with mu_ held, just like the callbacks from Change.
      if (callback_) callback_(stored);
      if (!last_log || now - *last_log >= kTimeoutLogInterval) {
        last_log = now;
        log::Warnf("checkin timeout for {}", name_);
      }
    }
  }

  const std::string name_;
  const std::chrono::nanoseconds timeout_;
  TaskStatusTable& table_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> last_change_;  // only with a time-out
  std::function<void(std::string_view)> callback_;
  bool exited_ = false;
  std::jthread watcher_;  // last: stopped and joined before the fields above go
};

}  // namespace

std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout,
                                        TaskStatusTable& table) {
  return std::make_shared<CheckinState>(name, timeout, table);
}

}  // namespace nb::status
