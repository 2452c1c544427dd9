#pragma once
// The table of this node's running item tasks: at most one task per item key, each
// on a thread of its own with a cancellation derived from the node's lifetime.
//
// A key is in the table exactly while its task runs. The key check and the insertion
// happen under one holding of the lock, so two concurrent starts of one item start
// one task. When the body returns (or throws: the body catches its own faults), the
// key leaves the table first and the task's cancellation fires after, so whoever sees
// the key gone may rely on the body having set its last state.
//
// The lock is held only to read or change the table, never while a task works.
// Finished threads are joined when later ones start and by joinAll, so a node that
// runs for days does not collect them.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "node/records.h"

namespace cuebolt::node {

class RunningItems {
 public:
  using Body = std::function<void(const Context&)>;

  RunningItems() = default;
  ~RunningItems() { joinAll(); }
  RunningItems(const RunningItems&) = delete;
  RunningItems& operator=(const RunningItems&) = delete;

  // Starts body on its own thread with a child of parent, unless the key runs
  // already (false, nothing started) or joinAll has closed the table.
  bool start(const ItemKey& key, const Context& parent, Body body);
  // Starts body for the key once its running task (cancelled by now, or about to
  // be) has left the table, or at once when none runs: a restart is never lost to a
  // task that is slow to end. A later restart before that replaces this one.
  void restart(const ItemKey& key, const Context& parent, Body body);
  // Cancels the key's task, when one runs, and waits up to `wait` for it to leave
  // the table. A task that does not end in time keeps running.
  void stop(const ItemKey& key, Duration wait = 1s);
  bool has(const ItemKey& key) const;
  size_t size() const;
  // Waits for every started thread; the caller has cancelled their parent.
  void joinAll();

 private:
  struct Thread {
    std::thread th;
    std::shared_ptr<bool> done;  // written under mu_
  };
  void reapLocked(std::list<Thread>& out);
  void launchLocked(const ItemKey& key, const Context& parent, Body body);
  struct Pending {
    Context parent;
    Body body;
  };

  mutable std::mutex mu_;
  std::condition_variable left_;  // a key left the table
  // fields protected by mu_
  std::map<ItemKey, Context> running_;
  std::list<Thread> threads_;
  std::map<ItemKey, Pending> pending_;  // restarts waiting for their key's task to end
  bool closed_ = false;
};

}  // namespace cuebolt::node
