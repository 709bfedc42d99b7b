/*
 * Turns the first SIGHUP, SIGINT or SIGTERM into an immediate exit with status 0. Threads keep the
 * three signals blocked through BlockStandardSignals. HandleStandardSignals routes them into the
 * signal queue, unblocks them on its own thread and waits for one. It then sends the shutdown
 * event from a detached thread, waits for that send until a deadline, logs the outcome and exits.
 */
#include "shell/signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "host/signal_queue.h"
#include "log/log.h"
#include "reporting/checkin.h"
#include "shell/entry.h"

namespace nb::shell {

namespace {

void MaskStandardSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, sig);
  // Only the calling thread's mask changes; threads it starts later inherit it.
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void BlockStandardSignals() { MaskStandardSignals(SIG_BLOCK); }

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

void HandleStandardSignals(std::shared_ptr<delivery::ApiClient> api, uint64_t host,
                           std::string agent, std::string version) {
  static std::atomic<bool> called{false};
  if (called.exchange(true)) log::Panicf("HandleStandardSignals called twice");
  host::NotifyStandardSignals();
  MaskStandardSignals(SIG_UNBLOCK);
  std::optional<int> sig = host::SignalQueue().Recv();
  if (!sig) log::Panicf("the signal queue was closed");
  // The 5.5 second wait counts from the moment the signal was received.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownEventWait;
  std::string description = SignalDescription(*sig);

  // The event task may outlive the wait; it owns what it uses.
  auto done = std::make_shared<base::Chan<bool>>(1);
  std::thread([api, host, done,
               message = fmt::format("{} {} stopped: signal received ({})", agent, version,
                                     description)] {
    if (api) reporting::SendShutdownEvent(*api, host, message);
    done->TrySend(true);
  }).detach();
  bool sent_in_time = false;
  bool got = false;
  int which = base::SelectUntil({base::SelectCase::Recv(*done, &sent_in_time, &got)}, deadline);
  // "[event:sent]" needs the receive to be chosen before the deadline and to have yielded a value.
  std::string event_text = which == 0 && got ? "[event:sent]" : "[event:timeout]";
  // The empty last field is where a clean-up step would report; this agent
  // has none.
  log::Println(agent, "version", version, "exiting on", description, event_text, "");
  ExitNow(0);
}

}  // namespace nb::shell
