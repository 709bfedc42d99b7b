// The conversations with the sibling metrics agent: query samples out,
// server variables in, over the agent link (gob records on a Unix stream
// socket under the run directory).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "delivery/agent_link.h"
#include "delivery/api_records.h"
#include "mongo/server_variables.h"

namespace nb::delivery {

// Where the link's exit request is kept for whoever stops the link.
class ExitRequestHolder {
 public:
  void Set(std::shared_ptr<OnceSignal> s) {
    std::lock_guard lock(mu_);
    sig_ = std::move(s);
  }
  std::shared_ptr<OnceSignal> Get() const {
    std::lock_guard lock(mu_);
    return sig_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<OnceSignal> sig_;
};

struct MetricsLinkOptions {
  std::string run_dir;
  std::string agent_name = "nb-docdb-metrics";  // option metrics-agent-name
  uint64_t host = 0;
};

// run_dir/<agent name>_<host>/ipc
std::string MetricsSocketPath(const MetricsLinkOptions& o);

// Reads MetricAgentData records; puts those whose Type is not 0 on `vars`
// (when given). Returns 0 (reconnect) on a read error.
uint8_t collectServerVars(LinkConn& conn, mongo::ServerVariableQueue* vars);
// Writes every sample; 0 (reconnect) on the restart signal or a write
// error, 2 (stop the link) once `samples` is closed.
uint8_t forwardSamples(LinkConn& conn, OnceSignal& restart, base::Chan<QuerySample>& samples);

// Runs the link until it stops, then sends one value on `quit_send_samples`
// (when given). `samples` is null when sampling is off.
void ConnectToMetrics(base::Chan<QuerySample>* samples, base::Chan<bool>* quit_send_samples,
                      const MetricsLinkOptions& o, mongo::ServerVariableQueue* vars,
                      ExitRequestHolder& exit_request);

}  // namespace nb::delivery
