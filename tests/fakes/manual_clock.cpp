/*
 * Keeps a virtual time that only an explicit advance moves, and lets threads wait on it. A wait
 * registers its deadline under mu_, then polls until its condition, its context or the clock ends
 * it. A test must see the wait registered before advancing, since a later wait counts from the new
 * time.
 */
#include "fakes/manual_clock.h"

#include <algorithm>

namespace cuebolt::fakes {

Clock::time_point ManualClock::now() {
  std::lock_guard g(mu_);
  return now_;
}

bool ManualClock::waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          Duration d, const std::function<bool()>& pred) {
  uint64_t id;
  Clock::time_point deadline;
  {
    std::lock_guard g(mu_);
    id = nextId_++;
    // Fixed at entry, so advances add up: a 5s wait survives advance(3s) and ends after a further
    // advance(2s).
    deadline = now_ + d;
    sleepers_.push_back(Sleeper{id, d, deadline});
    history_.push_back(d);
  }
  cv_.notify_all();
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (ctx.done()) {
      result = false;
      break;
    }
    if (now() >= deadline) {
      result = pred();
      break;
    }
    // The caller's condition is signalled on its own cv, which this clock does not
    // see; a short real-time wait on it keeps both the condition and the clock's
    // movement noticed promptly.
    cv.wait_for(lk, 2ms);
  }
  {
    std::lock_guard g(mu_);
    // Matched by id because several waits may ask for the same duration.
    sleepers_.erase(std::remove_if(sleepers_.begin(), sleepers_.end(), [&](auto& s) { return s.id == id; }),
                    sleepers_.end());
  }
  cv_.notify_all();
  return result;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard g(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

std::vector<Duration> ManualClock::sleepers() const {
  std::lock_guard g(mu_);
  std::vector<Duration> out;
  for (const auto& s : sleepers_) out.push_back(s.d);
  return out;
}

std::vector<Duration> ManualClock::pending() const {
  std::lock_guard g(mu_);
  std::vector<Duration> out;
  // Strict, mirroring the >= in waitFor: a wait exactly at its deadline is already over.
  for (const auto& s : sleepers_)
    if (s.deadline > now_) out.push_back(s.d);
  return out;
}

std::vector<Duration> ManualClock::history() const {
  std::lock_guard g(mu_);
  return history_;
}

bool ManualClock::waitForSleeper(Duration d, Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    // Compares the duration asked for, not the time remaining.
    return std::any_of(sleepers_.begin(), sleepers_.end(), [&](auto& s) { return s.d == d; });
  });
}

}  // namespace cuebolt::fakes
