/*
 * Turns SIGHUP, SIGINT and SIGTERM into values on a one-slot channel. The handler only writes the
 * signal number as a byte to a non-blocking pipe; a detached thread reads each byte and offers it
 * with TrySend, which drops it while the slot is full. NotifyStandardSignals sets up pipe, thread
 * and handlers once and in that order, so no handler runs before the pipe exists.
 */
#include "host/signal_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "log/log.h"

namespace nb::host {

namespace {

int signal_pipe_write = -1;

void OnSignal(int sig) {
  // write may change errno, so it is restored for the interrupted code.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // With a non-blocking pipe a full pipe fails at once instead of blocking inside the handler.
  [[maybe_unused]] ssize_t n = write(signal_pipe_write, &b, 1);  // full pipe: dropped
  errno = saved;
}

void Forward(int read_fd) {
  base::SetCurrentThreadName("signals");
  for (;;) {
    unsigned char b;
    // The read end blocks, so the thread sleeps between signals; EINTR is retried and any other
    // error ends forwarding.
    ssize_t n = read(read_fd, &b, 1);
    if (n == 1) {
      SignalQueue().TrySend(b);
    } else if (n < 0 && errno != EINTR) {
      log::Errorf("signal forwarding stopped: {}", std::strerror(errno));
      return;
    }
  }
}

}  // namespace

base::Chan<int>& SignalQueue() {
  // A function-local static, built on first use; its capacity of 1 is what makes later signals
  // drop.
  static base::Chan<int> queue(1);
  return queue;
}

void NotifyStandardSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      log::Errorf("cannot route signals: {}", std::strerror(errno));
      return;
    }
    // Only the write end is non-blocking; the read end is left blocking for the forwarder.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signal_pipe_write = fds[1];
    std::thread(Forward, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts most system calls that a signal interrupts instead of failing them with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
  });
}

bool SelfInterrupt() { return SignalQueue().TrySend(SIGINT); }

}  // namespace nb::host
