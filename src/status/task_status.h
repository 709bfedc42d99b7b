// The task-status table: one named record per long-running task, written by
// the task as it runs and sent whole with every check-in.
//
// Records are never removed, so a check-in lists every task that ever started
// in the process. A task does not store "Exited" as such: Update turns it into
// "ExitedOK", "ExitedWarn" or "Exited" after the task's previous status, so a
// task that ends after a warning or an error still shows it.
//
// Thread-safe: one lock per table makes each record write atomic.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/ts.h"

namespace nb::status {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOk = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// One record, sent as {"name", "status", "event", "ts"}.
struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;  // free detail; empty unless a state sets one
  base::Ts ts = 0;    // time of the last update
  bool operator==(const AgentTaskStatus&) const = default;
};

void to_json(nlohmann::json& j, const AgentTaskStatus& s);

class TaskStatusTable {
 public:
  // Writes the record of `name` stamped with the current second and returns
  // the status stored (the exited form for "Exited").
  std::string Update(std::string_view name, std::string_view status, std::string_view event);
  // The current status of `name`; empty when it has no record.
  std::string Get(std::string_view name) const;
  // A copy of every record, ordered by name.
  std::vector<AgentTaskStatus> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AgentTaskStatus, std::less<>> records_;
};

// The process-wide table every task writes.
TaskStatusTable& Table();

// Update on the process-wide table.
inline std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return Table().Update(name, status, event);
}

}  // namespace nb::status
