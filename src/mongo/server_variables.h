// Server variables announced by the metrics agent. The agent link puts every
// record it receives whose type is not 0 on the server-variable queue; a
// listener task applies them for the life of the process. Today only
// slowOpThresholdMs matters: it replaces the slow-query threshold.
#pragma once

#include <cstdint>
#include <string>

#include "base/chan.h"

namespace nb::mongo {

// One record from the metrics agent (`MetricAgentData`).
struct MetricAgentData {
  uint8_t Type = 0;  // 1: a server variable
  std::string Name;
  std::string Value;
};

inline constexpr size_t kServerVariableQueueCapacity = 512;
using ServerVariableQueue = base::Chan<MetricAgentData>;

// Applies one record (logs what it ignores).
void ApplyMetricAgentData(const MetricAgentData& d);

// Reads the queue until it is closed and drained.
void ListenServerVariables(ServerVariableQueue& queue);

}  // namespace nb::mongo
