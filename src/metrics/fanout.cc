#include "metrics/fanout.h"

#include "base/thread.h"
#include "log/log.h"

namespace nb::metrics {

FanOutOutputs FanOut(EventChan& input, size_t capacity, int waiting, int dropping) {
  FanOutOutputs f;
  for (int i = 0; i < waiting + dropping; ++i)
    f.outputs.push_back(std::make_shared<EventChan>(capacity));
  f.task = base::StartThread("fanout", [&input, outs = f.outputs, waiting] {
    while (std::optional<std::shared_ptr<mongo::QueryEvent>> ev = input.Recv()) {
      for (size_t i = 0; i < outs.size(); ++i) {
        if (static_cast<int>(i) < waiting) {
          outs[i]->Send(*ev);
        } else if (!outs[i]->TrySend(*ev)) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    for (const auto& o : outs) o->Close();
  });
  return f;
}

}  // namespace nb::metrics
