/*
 * Applies records from the metrics agent to process settings. ListenServerVariables hands each
 * queued record, in order, to ApplyMetricAgentData. Only type-1 records named slowOpThresholdMs
 * change anything: their value replaces the slow-query threshold. Every other record is only
 * logged.
 */
#include "mongo/server_variables.h"

#include <charconv>
#include <chrono>

#include "base/go_duration.h"
#include "digest/process_settings.h"
#include "log/log.h"

namespace nb::mongo {

void ApplyMetricAgentData(const MetricAgentData& d) {
  if (d.Type != 1) {
    log::Warnf("MetricAgentData Type={} [{}]=[{}]", d.Type, d.Name, d.Value);
    return;
  }
  if (d.Name != "slowOpThresholdMs") {
    log::Printf("MetricAgentVariable [{}]=[{}]", d.Name, d.Value);
    return;
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(d.Value.data(), d.Value.data() + d.Value.size(), ms);
  // The whole value must be a positive integer: "abc" fails to parse, "12x" stops before the end,
  // and "0" is below 1.
  if (ec != std::errc() || end != d.Value.data() + d.Value.size() || ms < 1) {
    log::Warnf("MetricAgentVariable [{}]=[{}]", d.Name, d.Value);
    return;
  }
  const std::chrono::nanoseconds next = std::chrono::milliseconds(ms);
  const std::chrono::nanoseconds prev = digest::ExchangeSlowQueryThreshold(next);
  if (prev != next)
    log::Printf("SlowQueryDuration changed from {} to {}", base::FormatDuration(prev),
                base::FormatDuration(next));
}

void ListenServerVariables(ServerVariableQueue& queue) {
  while (auto d = queue.Recv()) ApplyMetricAgentData(*d);
}

}  // namespace nb::mongo
