// The fan-out: copies every query event to several consumers. Outputs that
// wait when full slow the producer down; outputs that drop when full lose
// the event for that consumer only.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "metrics/sample_metrics.h"

namespace nb::metrics {

struct FanOutOutputs {
  std::vector<std::shared_ptr<EventChan>> outputs;  // waiting ones first
  std::jthread task;                                // ends after closing every output
};

// Starts the copying task; it ends when `input` is closed and drained.
FanOutOutputs FanOut(EventChan& input, size_t capacity, int waiting, int dropping);

}  // namespace nb::metrics
