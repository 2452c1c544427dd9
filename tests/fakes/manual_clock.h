#pragma once
// A clock that moves only when the test says so, for loops that wait seconds or
// minutes (back-offs, timers). Threads that wait on it are listed, so a test can
// wait until the code under test sleeps for exactly the duration it expects, then
// advance the clock past it.
#include <mutex>
#include <vector>

#include "resolume/clock.h"

namespace cuebolt::fakes {

class ManualClock final : public resolume::WaitClock {
 public:
  Clock::time_point now() override;
  bool waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) override;

  void advance(Duration d);
  // The durations asked for by the waits under way.
  std::vector<Duration> sleepers() const;
  // The same, without the waits the clock has already moved past but whose threads
  // have not yet woken to notice: only a wait listed here ends with the next move.
  std::vector<Duration> pending() const;
  // Every wait asked for so far, in order.
  std::vector<Duration> history() const;
  // Waits in real time, up to limit, until some wait of exactly d is under way.
  bool waitForSleeper(Duration d, Duration limit = 10s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  uint64_t nextId_ = 1;
  struct Sleeper {
    uint64_t id;
    Duration d;
    Clock::time_point deadline;
  };
  std::vector<Sleeper> sleepers_;
  std::vector<Duration> history_;
};

}  // namespace cuebolt::fakes
