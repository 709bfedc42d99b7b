/*
 * Turns the API client's running counters into one Sample per tick. Totals go under the agent's
 * scrubbed prefix. The shared agents.all names get only the increase since the last value
 * recorded. Returns once ticks close or the stats channel refuses a sample.
 */
#include "delivery/api_traffic.h"

#include "base/ts.h"
#include "delivery/api_client.h"
#include "digest/scrub.h"

namespace nb::delivery {

void GetApiTraffic(base::Chan<Sample>& stats, uint64_t host, const std::string& agent_name,
                   base::Chan<tick::TimePoint>& ticks, status::State& state) {
  const std::string prefix = "agents." + digest::ScrubMetricNameComponent(agent_name) + ".api.";
  uint64_t prev_requests = 0;
  uint64_t prev_bytes = 0;
  while (auto t = ticks.Recv()) {
    ApiStats st = GetAllApiStats();
    Sample s;
    s.host = host;
    s.timestamp = base::SecondOf(*t);
    s.Add(prefix + "total.req_count", static_cast<double>(st.request_count), 'd');
    s.Add(prefix + "total.bytes_sent", static_cast<double>(st.bytes_sent), 'd');
    // prev_bytes moves only on growth, so if the total ever falls, no growth is reported until it
    // passes the last recorded value.
    if (st.bytes_sent > prev_bytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes_sent - prev_bytes), 'c');
      prev_bytes = st.bytes_sent;
    }
    if (st.request_count > prev_requests) {
      s.Add("agents.all.api.total.req_count",
            static_cast<double>(st.request_count - prev_requests), 'c');
      prev_requests = st.request_count;
    }
    for (const auto& [area, bytes] : st.bytes_by_area) {
      s.Add(prefix + digest::ScrubMetricNameComponent(area) + ".bytes_sent",
            static_cast<double>(bytes), 'd');
    }
    if (!stats.Send(std::move(s))) return;
    state.Ok();
  }
}

}  // namespace nb::delivery
