#pragma once
// Ties a child process's life to its parent's, so that a parent killed outright
// (nothing of it runs to stop the child) still takes the child with it.
//
// The parent holds the writing end of a pipe whose reading end is the child's
// standard input; nothing is ever written. When the parent ends, however it ends,
// the system closes its end and the child reads the end of its input. A pipe works
// alike on both systems and lets the child stop as it would on a request (its
// records tidied), where Linux's parent-death signal depends on the thread that
// started the child, and Windows' kill-on-close job gives no chance to stop cleanly.
#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "sys/process.h"

namespace cuebolt::sys {

// The parent's side: made before the child starts, its childEnd() given as the
// child's standard input (Redirect::to), closeChildEnd() once the child started.
// Both ends are kept from every other child. Throws Error when no pipe can be made.
class Lifeline {
 public:
  Lifeline();
  ~Lifeline();
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  int childEnd() const { return read_.get(); }
  void closeChildEnd() { read_.reset(); }

 private:
  Fd read_;
  std::uintptr_t write_ = 0;  // a descriptor on Linux, a handle on Windows
};

// The child's side: when standard input is a pipe, watches it on a thread of its
// own and calls gone() once, when its writing end has closed. Standard input that is
// no pipe (a terminal, the null device) is no lifeline: nothing is watched.
class LifelineWatch {
 public:
  explicit LifelineWatch(std::function<void()> gone);
  ~LifelineWatch();
  LifelineWatch(const LifelineWatch&) = delete;
  LifelineWatch& operator=(const LifelineWatch&) = delete;

  bool watching() const { return thread_.joinable(); }

 private:
  std::function<void()> gone_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// What the watch asks of the system: whether standard input is a pipe, and whether
// its writing end has closed, waiting up to `wait` for a change.
bool stdinIsPipe();
bool stdinClosed(Duration wait);

}  // namespace cuebolt::sys
