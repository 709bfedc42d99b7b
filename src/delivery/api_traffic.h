// The agent's own traffic to the monitoring API, reported once a second in
// the same metric stream as everything else.
#pragma once

#include <cstdint>
#include <string>

#include "base/chan.h"
#include "delivery/sample.h"
#include "status/state.h"
#include "tick/clock.h"

namespace nb::delivery {

// Runs until `ticks` closes. On every tick: running totals of requests and
// bytes sent (type "d", overall and per API area) under
// "agents.<agent>.api.", and the growth since the last tick that saw any
// under "agents.all.api.total." (type "c"), as one Sample on `stats`
// stamped with the tick's second. Reports `state` Ok after each sample.
void GetApiTraffic(base::Chan<Sample>& stats, uint64_t host, const std::string& agent_name,
                   base::Chan<tick::TimePoint>& ticks, status::State& state);

}  // namespace nb::delivery
