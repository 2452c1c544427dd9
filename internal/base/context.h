#pragma once
// Context carries cancellation and a deadline down a call chain, as the tasks of the
// node expect: every sleep, queue wait and network call takes one.
//
// - A context is cancelled by its own cancel(), by its parent's cancellation, or by
//   its deadline passing (a shared timer thread fires deadlines, so callbacks run on
//   time even when nobody is waiting).
// - onCancel() registers a callback (close a socket, stop a child) that runs once at
//   cancellation, or at once if already cancelled. The returned registration
//   unregisters on destruction and waits for a callback that is running.
// - Copies share state; Context is cheap to pass by value.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/locks.h"

namespace cuebolt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using namespace std::chrono_literals;

namespace detail {
struct CtxState;
}

class Context {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();
    // As reset(), for a caller holding `held`: when the callback runs right now on
    // another thread it may be waiting for `held`, so `held` is let go until the
    // callback has ended, then taken again. True when it was let go.
    bool reset(std::unique_lock<std::mutex>& held);

   private:
    friend class Context;
    std::shared_ptr<detail::CtxState> state_;
    uint64_t id_ = 0;
  };

  // A context that is never cancelled.
  static Context background();

  // A child that ends with this context, and can be cancelled on its own.
  Context child() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(Clock::time_point t) const;

  void cancel() const;
  bool done() const;
  // Throws the context's error (ErrCanceled or ErrDeadline) when it is done.
  void check() const;
  // The error of a done context; call only when done().
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, or `fallback` when there is none.
  Duration remaining(Duration fallback) const;

  // Sleeps for d; false when the context ended first.
  bool sleep(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  Registration onCancel(std::function<void()> fn) const;

  // The cancel callback of waitOn: takes the waiter's mutex so the notification
  // cannot fall between its check and its wait. On an already cancelled context
  // onCancel runs it at once on the waiting thread, which holds that mutex already.
  static std::function<void()> wakeWaiter(std::unique_lock<std::mutex>& lk, std::condition_variable& cv) {
    return [m = lk.mutex(), &cv, waiter = std::this_thread::get_id()] {
      if (std::this_thread::get_id() != waiter) {
        std::lock_guard g(*m);
      }
      cv.notify_all();
    };
  }

  // Waits on cv until pred() holds or the context ends; returns pred(). The caller
  // holds lk. Never cancel a context while holding lk's mutex.
  // Unchecked: pred runs with lk held, which the caller states on pred itself
  // (CUEBOLT_REQUIRES on the lambda); the analysis cannot tie lk to that mutex here.
  template <class Pred>
  bool waitOn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
              Pred pred) const CUEBOLT_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    auto reg = onCancel(wakeWaiter(lk, cv));
    for (;;) {
      bool ok = pred();
      // The wake-up may be running right now, waiting for lk's mutex: it gets it while
      // the registration ends, and then the state is looked at again.
      if (ok || done()) return reg.reset(lk) ? pred() : ok;
      cv.wait(lk);
    }
  }

  // As waitOn, but gives up at `until` too.
  template <class Pred>
  bool waitOnUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point until,
                   Pred pred) const CUEBOLT_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    auto reg = onCancel(wakeWaiter(lk, cv));
    for (;;) {
      bool ok = pred();
      if (ok || done() || Clock::now() >= until) return reg.reset(lk) ? pred() : ok;
      cv.wait_until(lk, until);
    }
  }

 private:
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// A context together with the function that cancels it; ending the owner cancels.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent) : ctx_(parent.child()) {}
  ~CancelScope() { ctx_.cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() const { ctx_.cancel(); }

 private:
  Context ctx_;
};

}  // namespace cuebolt
