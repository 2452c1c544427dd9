/*
 * Implements the wait clock on real time. A wait's duration becomes a fixed deadline once, at the
 * start, so early wake-ups do not lengthen it.
 */
#include "resolume/clock.h"

namespace cuebolt::resolume {

namespace {

class Steady final : public WaitClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) override {
    return ctx.waitOnUntil(lk, cv, Clock::now() + d, pred);
  }
};

}  // namespace

WaitClock& steadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace cuebolt::resolume
