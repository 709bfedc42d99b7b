// Pieces of the agent's entry point that are worth keeping apart from main():
// the last-resort failure catcher and the clean-up of the binding list.
#pragma once

#include <functional>
#include <string>

namespace nb::shell {

// Runs `entry` and returns its status. An exception escaping it, or any
// task (std::terminate), is logged at FATAL as "PANIC: <what> <stack>" in the
// agent-level form and ends the process with status 125, within five seconds
// even when the log destination blocks.
int CatchPanic(const std::function<int()>& entry);

// Ends the process at once with `status`, without destructors: tasks that
// never end (the signal handler, links waiting on peers) may still use what
// they would destroy. Only standard output and error are flushed: flushing
// every stream could wait forever on one a capture task is blocked reading.
[[noreturn]] void ExitNow(int status);

// Drops the HTTP-status endpoints from a binding list: port P goes when port
// P-1000 is bound on the same host; duplicates collapse. A list of one entry
// or none is returned as it is. An entry without a host:port form or with a
// port outside 1..65535 ends the process (FATAL, status 1).
std::string CleanBindings(const std::string& bindings);

}  // namespace nb::shell
