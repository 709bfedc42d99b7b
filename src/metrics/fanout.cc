#include "metrics/fanout.h"

#include "base/thread.h"
#include "log/log.h"

namespace nb::metrics {

FanOutOutputs FanOut(EventChan& input, size_t capacity, int waiting, int dropping) {
  FanOutOutputs f;
  for (int i = 0; i < waiting + dropping; ++i)
    f.outputs.push_back(std::make_shared<EventChan>(capacity));
  f.task = base::StartThread("fanout", [&input, outs = f.outputs, waiting] {
    base::RunAsBatchThread();
    // Whatever queued up since the last turn is passed on as one run per
    // output: each output sees the events in input order, and one lock and at
    // most one wake-up per output serve the whole run.
    std::vector<std::shared_ptr<mongo::QueryEvent>> run;
    while (input.RecvAll(run)) {
      for (size_t i = 0; i < outs.size(); ++i) {
        if (static_cast<int>(i) < waiting) {
          outs[i]->SendAll(run);
          continue;
        }
        for (size_t sent = outs[i]->TrySendSome(run); sent < run.size(); ++sent) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    for (const auto& o : outs) o->Close();
  });
  return f;
}

}  // namespace nb::metrics
