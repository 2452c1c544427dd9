#pragma once
// The node's background tasks: named loops that are started again after a fault,
// one-off tasks, and the lifetime context they all end with.
//
// LOCKING: one lock guards the task lists; it is held only to add or take tasks,
// never while a task runs or is joined. A task asked for once the context ended is
// not started (nothing would join it).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/locks.h"

namespace cuebolt::node {

class Logger;

class NodeTasks {
 public:
  explicit NodeTasks(Logger& log) : log_(log) {}
  NodeTasks(const NodeTasks&) = delete;
  NodeTasks& operator=(const NodeTasks&) = delete;

  // The lifetime context of every task. Until the node starts, tasks started early
  // (tests start items on nodes they never start) end with the node object.
  const Context& ctx() const { return ctx_; }
  // A fresh lifetime context for a node that starts.
  void renew() { ctx_ = Context::background().child(); }
  void cancel() { ctx_.cancel(); }

  // Starts a named long-running task that is started again 1 s after an
  // unexpected fault; it ends when fn returns normally or the context ends.
  void goSafe(const std::string& name, std::function<void()> fn);
  // Runs a one-off task body; an unexpected fault is logged and ends the task only.
  void guard(const std::string& name, const std::function<void()>& fn);
  // Starts a one-off task under guard; joinAll joins it.
  void goGuarded(const std::string& name, std::function<void()> fn);
  // Logs an unexpected fault of a named task with a stack trace.
  void logFault(const std::string& name, const std::string& what);
  // Joins every task and one-off task, after the context was cancelled.
  void joinAll();

 private:
  Logger& log_;
  Context ctx_ = Context::background().child();
  Mutex mu_;
  std::vector<std::thread> tasks_ CUEBOLT_GUARDED_BY(mu_);
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> oneOffs_
      CUEBOLT_GUARDED_BY(mu_);  // goGuarded: thread, ended
};

}  // namespace cuebolt::node
