/*
 * Puts two conversations on one agent link to the metrics agent: a reader that passes server
 * variable records to a queue, and, when sampling is on, a writer of gob-encoded query samples.
 * Each returns a code telling the link to reconnect or stop. ConnectToMetrics publishes the link's
 * exit signal and blocks until the link ends.
 */
#include "delivery/connect_metrics.h"

#include <fmt/format.h>

#include "delivery/gob.h"
#include "log/log.h"
#include "status/state.h"

namespace nb::delivery {

std::string MetricsSocketPath(const MetricsLinkOptions& o) {
  return CleanPath(fmt::format("{}/{}_{}/ipc", o.run_dir, o.agent_name, o.host));
}

uint8_t collectServerVars(LinkConn& conn, mongo::ServerVariableQueue* vars) {
  std::shared_ptr<status::State> state = status::Start("collectServerVars");
  // The state stays in warning until the first record arrives, then reports Ok per record.
  state->Warn("");
  // A fresh decoder per connection, so type definitions the peer sends are learned again after
  // each reconnect.
  gob::Decoder dec([&conn](uint8_t* buf, size_t n) { return conn.ReadFull(buf, n); });
  for (;;) {
    mongo::MetricAgentData d;
    if (base::Status st = dec.Decode(d); !st.ok()) {
      state->Error("");
      log::Warnf("error reading server vars: {}", st.message());
      state->Exit();
      return kCommReconnect;
    }
    if (d.Type != 0 && vars != nullptr) vars->Send(d);
    state->Ok();
  }
}

uint8_t forwardSamples(LinkConn& conn, OnceSignal& restart, base::Chan<QuerySample>& samples) {
  std::shared_ptr<status::State> state = status::Start("forwardSamples");
  state->Warn("");
  // Likewise a fresh encoder per connection, so type definitions are written again before the
  // first sample on each new connection.
  gob::Encoder enc;
  std::string buf;
  for (;;) {
    std::monostate signal;
    QuerySample s;
    bool ok = false;
    const int which = base::Select(
        {base::SelectCase::Recv(restart.Ch(), &signal), base::SelectCase::Recv(samples, &s, &ok)});
    if (which == 0) {
      state->Exit();
      return kCommReconnect;
    }
    if (!ok) {
      state->Exit();
      return 2;
    }
    buf.clear();
    enc.Encode(s, buf);
    if (base::Status st = conn.WriteAll(buf); !st.ok()) {
      state->Error("");
      log::Warnf("error encoding sample: {}", st.message());
      state->Exit();
      return kCommReconnect;
    }
    state->Ok();
  }
}

void ConnectToMetrics(base::Chan<QuerySample>* samples, base::Chan<bool>* quit_send_samples,
                      const MetricsLinkOptions& o, mongo::ServerVariableQueue* vars,
                      ExitRequestHolder& exit_request) {
  std::vector<CommFunc> fns;
  fns.push_back([vars](LinkConn& c, OnceSignal&) { return collectServerVars(c, vars); });
  if (samples != nullptr) {
    fns.push_back([samples](LinkConn& c, OnceSignal& restart) {
      return forwardSamples(c, restart, *samples);
    });
  }
  LinkHandles h =
      ConnectAgents(MetricsSocketPath(o), "connectToMetrics", true, nullptr, std::move(fns));
  exit_request.Set(h.exit_request);
  (void)h.exit_completed->Recv();
  // Sent only after the link has exited, so no sample is being written any more.
  if (quit_send_samples != nullptr) quit_send_samples->Send(true);
}

}  // namespace nb::delivery
