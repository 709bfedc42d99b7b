/*
 * Runs a task again after each exception that escapes it, counting the failures in a FailureRate
 * whose Fail decides, failure by failure, when to give up and abort. Run fills in the option
 * defaults, catches any exception, and reports it with a stack when PrintStack is set. It then
 * sleeps for RetryDelay before it retries. The agent-wide options live in one function-local
 * static, which GoRobust's thread reads when it starts running.
 */
#include "base/robust.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/go_time.h"
#include "base/stack_trace.h"
#include "base/thread.h"

namespace nb::base {

namespace {

RunOptions& AgentOptionsSlot() {
  // The defaults are filled in on first use, so a read before SetAgentRunOptions still gets rate 1
  // and a timeout of 1 s.
  static RunOptions options = FillDefaults({});
  return options;
}

std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void GiveUp(const FailureRate& rate) {
  std::string msg = fmt::format("giving up after {} errors at {:.2f}/sec since {}\n",
                                rate.failures(), rate.average(), FormatTime(rate.exceeded_since()));
  std::fputs(msg.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

RunOptions FillDefaults(RunOptions options) {
  if (options.RateLimit == 0) options.RateLimit = 1;
  if (options.Timeout <= std::chrono::nanoseconds(0)) options.Timeout = std::chrono::seconds(1);
  return options;
}

FailureRate::FailureRate(const RunOptions& options, TimePoint start)
    : rate_limit_(options.RateLimit),
      timeout_(options.Timeout),
      average_(NewMovingAverage(std::chrono::duration<double>(options.Timeout).count())),
      last_failure_(start) {}

FailureRate::~FailureRate() = default;

double FailureRate::average() const { return average_->Value(); }

bool FailureRate::Fail(TimePoint now) {
  ++failures_;
  double elapsed = std::chrono::duration<double>(now - last_failure_).count();
  // Two failures at the same instant give no rate: they are counted, but the average and both
  // flags stay as they were.
  if (elapsed > 0) {
    average_->Add(1 / elapsed);
    if (average_->Value() > rate_limit_) {
      // Only the first failure above the limit, after a time within it, starts the clock. With
      // Timeout 5 s, going above the limit at 1.1 s gives up at the first failure from 6.1 s on.
      if (within_limit_) exceeded_since_ = now;
      before_deadline_ = now < exceeded_since_ + timeout_;
      within_limit_ = false;
    } else {
      within_limit_ = true;
    }
  }
  last_failure_ = now;
  return !within_limit_ && !before_deadline_;
}

int Run(const std::function<void()>& task, RunOptions options) {
  options = FillDefaults(std::move(options));
  FailureRate rate(options, std::chrono::system_clock::now());
  for (;;) {
    std::string report;
    try {
      task();
      return rate.failures();
    } catch (...) {
      if (options.PrintStack) {
        // The text is built inside the catch, because current_exception only names the exception
        // being handled there.
        report = "[robustly] " + Describe(std::current_exception()) + "\n" + StackTrace();
      }
    }
    // The give-up check runs before the report, so the failure that ends the process is never
    // passed to Logger.
    if (rate.Fail(std::chrono::system_clock::now())) GiveUp(rate);
    if (options.PrintStack) {
      if (options.Logger) {
        options.Logger(report);
      } else {
        std::fputs((report + "\n").c_str(), stderr);
      }
    }
    if (options.RetryDelay > std::chrono::nanoseconds(0)) {
      std::this_thread::sleep_for(options.RetryDelay);
    }
  }
}

void SetAgentRunOptions(RunOptions options) {
  AgentOptionsSlot() = FillDefaults(std::move(options));
}

const RunOptions& AgentRunOptions() { return AgentOptionsSlot(); }

std::jthread GoRobust(std::string name, std::function<void()> task) {
  return StartThread(std::move(name),
                     [task = std::move(task)] { (void)Run(task, AgentRunOptions()); });
}

}  // namespace nb::base
