#pragma once
// Bounded queues and counting gates whose waits honour a Context.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/locks.h"

namespace cuebolt {

// A queue of at most `cap` values. tryPush drops when full, which is how a "queue
// of 1" merges repeated wake-ups into one.
template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  bool tryPush(T v) CUEBOLT_EXCLUDES(mu_) {
    {
      MutexLock g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when the context ended or the queue was closed.
  bool push(const Context& ctx, T v) CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    auto room = [&]() CUEBOLT_REQUIRES(mu_) { return closed_ || q_.size() < cap_; };
    if (!ctx.waitOn(lk.native(), cv_, room) || closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nullopt when the context ended or the queue is closed and empty.
  std::optional<T> pop(const Context& ctx) CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    if (!ctx.waitOn(lk.native(), cv_, [&]() CUEBOLT_REQUIRES(mu_) { return closed_ || !q_.empty(); }) || q_.empty())
      return std::nullopt;
    T v = takeLocked();
    lk.unlock();
    cv_.notify_all();  // room for a pusher
    return v;
  }

  // As pop, giving up after d.
  std::optional<T> popFor(const Context& ctx, Duration d) CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    auto ready = [&]() CUEBOLT_REQUIRES(mu_) { return closed_ || !q_.empty(); };
    if (!ctx.waitOnUntil(lk.native(), cv_, Clock::now() + d, ready) || q_.empty()) return std::nullopt;
    T v = takeLocked();
    lk.unlock();
    cv_.notify_all();  // room for a pusher
    return v;
  }

  std::optional<T> tryPop() CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = takeLocked();
    lk.unlock();
    cv_.notify_all();  // room for a pusher
    return v;
  }

  void close() CUEBOLT_EXCLUDES(mu_) {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    return q_.size();
  }

  // True once closed; values pushed before may still be waiting.
  bool closed() const CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    return closed_;
  }

 private:
  T takeLocked() CUEBOLT_REQUIRES(mu_) {
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_ CUEBOLT_GUARDED_BY(mu_);
  const size_t cap_;
  bool closed_ CUEBOLT_GUARDED_BY(mu_) = false;
};

// A counting gate of n places (a semaphore). Hold a place with Gate::Slot.
//
// Waiters of one group (a job, say) get places in the order they came, and the
// groups with waiters take turns, so many waiters of one group cannot hold back
// another. A released place goes straight to the waiter whose turn it is, and each
// waiter is woken only for itself: ending one wait, or a thousand, wakes nobody else.
class Gate {
 public:
  explicit Gate(int n) : free_(n) {}

  // Waits for a place; false when the context ended first.
  bool acquire(const Context& ctx, std::string_view group = {}) { return take(ctx, std::nullopt, group); }
  // As acquire, giving up after d.
  bool acquireFor(const Context& ctx, Duration d, std::string_view group = {}) {
    return take(ctx, Clock::now() + d, group);
  }
  bool tryAcquire() CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  void release() CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (turns_.empty()) {
      ++free_;
      return;
    }
    std::string group = std::move(turns_.front());
    turns_.pop_front();
    auto q = groups_.find(group);
    Waiter* w = q->second.front();
    q->second.pop_front();
    if (q->second.empty()) {
      groups_.erase(q);
    } else {
      turns_.push_back(std::move(group));
    }
    w->granted = true;
    w->cv.notify_one();  // under the lock: the waiter's state lives on its stack
  }
  int available() const CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    return free_;
  }
  size_t waiting() const CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    size_t n = 0;
    for (const auto& [group, q] : groups_) n += q.size();
    return n;
  }

  // Holds one place while alive.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(Gate* g) : g_(g) {}
    Slot(Slot&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        reset();
        g_ = o.g_;
        o.g_ = nullptr;
      }
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (g_) g_->release();
      g_ = nullptr;
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_ = nullptr;
  };

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  bool take(const Context& ctx, std::optional<Clock::time_point> until, std::string_view group) CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    if (ctx.done()) return false;
    Waiter w;
    std::string key(group);
    auto q = groups_.find(key);
    if (q == groups_.end()) {
      groups_[key].push_back(&w);
      turns_.push_back(key);
    } else {
      q->second.push_back(&w);
    }
    auto granted = [&] { return w.granted; };
    if (until ? ctx.waitOnUntil(lk.native(), w.cv, *until, granted) : ctx.waitOn(lk.native(), w.cv, granted))
      return true;
    if (w.granted) return true;  // granted as the wait ended: the place is the caller's
    auto& mine = groups_[key];
    std::erase(mine, &w);
    if (mine.empty()) {
      groups_.erase(key);
      std::erase(turns_, key);
    }
    return false;
  }

  mutable Mutex mu_;
  int free_ CUEBOLT_GUARDED_BY(mu_);
  // waiters in order, by group; a waiter's `granted` is guarded by mu_ too
  std::map<std::string, std::deque<Waiter*>, std::less<>> groups_ CUEBOLT_GUARDED_BY(mu_);
  std::deque<std::string> turns_ CUEBOLT_GUARDED_BY(mu_);  // groups with waiters, next turn first
};

}  // namespace cuebolt
