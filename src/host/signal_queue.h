// The process-wide signal queue: capacity 1, fed with SIGHUP, SIGINT and SIGTERM once
// NotifyStandardSignals has run, and by SelfInterrupt. A signal that arrives while the
// queue is full is dropped: the first one already stops the agent.
//
// Thread-safe. Signals reach the queue through a pipe written by the signal handler
// (the only async-signal-safe step) and a forwarding thread.
#pragma once

#include "base/chan.h"

namespace nb::host {

base::Chan<int>& SignalQueue();

// Routes SIGHUP, SIGINT and SIGTERM into SignalQueue() instead of their default
// action. Later calls do nothing.
void NotifyStandardSignals();

// Queues SIGINT without waiting; false when the queue is full.
bool SelfInterrupt();

}  // namespace nb::host
