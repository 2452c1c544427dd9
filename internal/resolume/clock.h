#pragma once
// The time source of loops that wait for seconds or minutes between attempts (the
// deck watcher's back-off, its mode timer, its batch pacing). Production code uses
// the steady clock; tests hand in a manual clock they advance, so a 64 s back-off is
// checked without waiting for it.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace cuebolt::resolume {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual Clock::time_point now() = 0;
  // With lk held: waits on cv until pred() holds, ctx ends, or d has passed on this
  // clock. Returns pred(). Whoever makes pred() true notifies cv.
  virtual bool waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       Duration d, const std::function<bool()>& pred) = 0;
};

// The steady clock.
WaitClock& steadyClock();

}  // namespace cuebolt::resolume
