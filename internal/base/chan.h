#pragma once
// Bounded queues and counting gates whose waits honour a Context.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace cuebolt {

// A queue of at most `cap` values. tryPush drops when full, which is how a "queue
// of 1" merges repeated wake-ups into one.
template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  bool tryPush(T v) {
    {
      std::lock_guard g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when the context ended or the queue was closed.
  bool push(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (!ctx.waitOn(lk, cv_, [&] { return closed_ || q_.size() < cap_; }) || closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nullopt when the context ended or the queue is closed and empty.
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.waitOn(lk, cv_, [&] { return closed_ || !q_.empty(); }) || q_.empty()) return std::nullopt;
    return take(lk);
  }

  // As pop, giving up after d.
  std::optional<T> popFor(const Context& ctx, Duration d) {
    std::unique_lock lk(mu_);
    if (!ctx.waitOnUntil(lk, cv_, Clock::now() + d, [&] { return closed_ || !q_.empty(); }) || q_.empty())
      return std::nullopt;
    return take(lk);
  }

  std::optional<T> tryPop() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return take(lk);
  }

  void close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }

 private:
  T take(std::unique_lock<std::mutex>& lk) {
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// A counting gate of n places (a semaphore). Hold a place with Gate::Slot.
class Gate {
 public:
  explicit Gate(int n) : free_(n) {}

  bool acquire(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.waitOn(lk, cv_, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  bool acquireFor(const Context& ctx, Duration d) {
    std::unique_lock lk(mu_);
    if (!ctx.waitOnUntil(lk, cv_, Clock::now() + d, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  bool tryAcquire() {
    std::lock_guard g(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  int available() const {
    std::lock_guard g(mu_);
    return free_;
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace cuebolt
