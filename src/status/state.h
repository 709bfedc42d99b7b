// Check-in state objects: the handle a task gets when it starts, through which
// it reports its status into the task-status table under its name.
//
//   auto state = status::Start("SampleStats");
//   status::ExitAtScopeEnd exit_guard(*state);  // "Exited" (or "Error" first on an exception)
//   ... state->Ok(); state->Warn("queue full"); ...
//
// Each state has its own lock, held around the whole change including the
// subscribed callback, so a callback must not change the same state. A change
// after Exit stops the process: it means a task kept running after declaring
// itself finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "status/task_status.h"

namespace nb::status {

class State {
 public:
  virtual ~State() = default;
  // "OK" when flag is true, else "Error"; the event is empty either way.
  virtual void CondOk(bool flag) = 0;
  virtual void Error(std::string_view text) = 0;
  // "Exited" (stored in its exited form). While an exception unwinds the task
  // (Exit called from a destructor), "Error" is stored first.
  virtual void Exit() = 0;
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Installs the callback that receives the stored status after each change
  // (and "Timeout" from the time-out watcher).
  virtual void Subscribe(std::function<void(std::string_view)> callback) = 0;
  virtual void Unfinished(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

// Marks `name` "Started" in `table` and returns its state. With a positive
// time-out, a watcher stores "Timeout" whenever the task goes that long
// without a change (and logs it at most once a minute); the watcher ends when
// the state exits or is destroyed.
std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout,
                                        TaskStatusTable& table = Table());
inline std::shared_ptr<State> Start(std::string_view name, TaskStatusTable& table = Table()) {
  return StartWithTimeout(name, std::chrono::nanoseconds(0), table);
}

// Calls Exit() on the state when the scope ends, normally or by an exception.
class ExitAtScopeEnd {
 public:
  explicit ExitAtScopeEnd(State& state) : state_(state) {}
  ExitAtScopeEnd(const ExitAtScopeEnd&) = delete;
  ExitAtScopeEnd& operator=(const ExitAtScopeEnd&) = delete;
  ~ExitAtScopeEnd() { state_.Exit(); }

 private:
  State& state_;
};

}  // namespace nb::status
