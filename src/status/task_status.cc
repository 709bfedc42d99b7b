/*
 * Keeps the task-status table: Update rewrites one task's whole record under the table's lock, and
 * turns "Exited" into an exited form chosen from the record's previous status.
 */
#include "status/task_status.h"

namespace nb::status {

namespace {

// The exited form that keeps what the task last reported.
std::string_view ExitedForm(std::string_view previous) {
  // No record, "Started", "OK" or an earlier "ExitedOK" all give "ExitedOK", so exiting twice
  // changes nothing. "Error", "Unfinished" and "Timeout" fall through to "Exited".
  if (previous.empty() || previous == kOk || previous == kStarted || previous == kExitedOk) {
    return kExitedOk;
  }
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

}  // namespace

void to_json(nlohmann::json& j, const AgentTaskStatus& s) {
  j = nlohmann::json{{"name", s.name}, {"status", s.status}, {"event", s.event}, {"ts", s.ts}};
}

std::string TaskStatusTable::Update(std::string_view name, std::string_view status,
                                    std::string_view event) {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  // The previous status is read before the record is replaced. The event and timestamp are
  // overwritten too, never merged.
  if (status == kExited) status = ExitedForm(it == records_.end() ? "" : it->second.status);
  if (it == records_.end()) it = records_.emplace(std::string(name), AgentTaskStatus{}).first;
  it->second =
      AgentTaskStatus{std::string(name), std::string(status), std::string(event), base::Now()};
  return it->second.status;
}

std::string TaskStatusTable::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? std::string() : it->second.status;
}

std::vector<AgentTaskStatus> TaskStatusTable::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<AgentTaskStatus> out;
  out.reserve(records_.size());
  for (const auto& [name, record] : records_) out.push_back(record);
  return out;
}

TaskStatusTable& Table() {
  // Built on the first call and shared by the whole process.
  static TaskStatusTable table;
  return table;
}

}  // namespace nb::status
