/*
 * Select makes one pass over its cases from a rotating start. If nothing fired and the call may
 * block, it loops: it registers one waiter with every channel, tries again, and sleeps until a
 * channel signals or the deadline passes. It then unregisters the waiter before deciding.
 */
#include "base/chan.h"

namespace nb::base {

namespace {
// A per-thread rotation of the first case tried, so a case that is always
// ready cannot starve the others.
size_t NextStart(size_t n) {
  thread_local uint32_t counter = 0;
  return n == 0 ? 0 : counter++ % n;
}
}  // namespace

int SelectImpl(std::span<SelectCase> cases, bool nonblocking,
               const std::chrono::steady_clock::time_point* deadline) {
  const size_t n = cases.size();
  const size_t start = NextStart(n);
  auto try_all = [&]() -> int {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      SelectCase& c = cases[i];
      RecvStatus st = c.try_(c.chan_, c.out_);
      if (st == RecvStatus::kEmpty) continue;
      if (c.ok_) *c.ok_ = st == RecvStatus::kValue;
      return static_cast<int>(i);
    }
    return -1;
  };

  int fired = try_all();
  if (fired >= 0 || nonblocking) return fired;

  detail::SelectWaiter waiter;
  for (;;) {
    {
      std::lock_guard lock(waiter.mu);
      waiter.signaled = false;
    }
    // The waiter is registered before the second try. A value that arrives between the first try
    // and the wait then still signals this waiter instead of being missed.
    for (SelectCase& c : cases) c.chan_->AddWaiter(&waiter);
    fired = try_all();
    bool timed_out = false;
    if (fired < 0) {
      std::unique_lock lock(waiter.mu);
      if (deadline) {
        timed_out = !waiter.cv.wait_until(lock, *deadline, [&] { return waiter.signaled; });
      } else {
        waiter.cv.wait(lock, [&] { return waiter.signaled; });
      }
    }
    for (SelectCase& c : cases) c.chan_->RemoveWaiter(&waiter);
    if (fired >= 0) return fired;
    // After a time-out, one last try catches a value that arrived just before the deadline; the
    // result is -1 only if none did.
    if (timed_out) return try_all();
    fired = try_all();
    if (fired >= 0) return fired;
  }
}

}  // namespace nb::base
