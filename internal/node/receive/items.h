#pragma once
// The table of this node's item tasks: at most one task per item key, each with a
// cancellation derived from the node's lifetime.
//
// ADMISSION. A job of thousands of files must not cost thousands of threads, nor may
// a job whose origin never answers hold back another job. A started key enters the
// table at once, but its body runs only once admitted: at most `perJob` bodies of one
// job and `total` bodies in all run at a time. Waiting keys are admitted in the order
// they were started within their job, and the jobs take turns. A waiting key has no
// thread and no context; stopping it, or closing the table, drops it without running
// its body. A thread whose body ended runs the next admitted body itself, so threads
// are not made and ended per file.
//
// A key is in the table from its start until its body has ended (or it was dropped
// unrun). The key check and the insertion happen under one holding of the lock, so
// two concurrent starts of one item make one task. When the body returns (or throws:
// the body catches its own faults), the key leaves the table first and the task's
// cancellation fires after, so whoever sees the key gone may rely on the body having
// set its last state.
//
// The lock is held only to read or change the table, never while a body works or a
// caller's callback runs. Finished threads are joined when later ones start and by
// joinAll, so a node that runs for days does not collect them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/locks.h"
#include "node/common/records.h"

namespace cuebolt::node {

class RunningItems {
 public:
  using Body = std::function<void(const Context&)>;
  struct Limits {
    size_t perJob = 4;
    size_t total = 128;
  };

  RunningItems() = default;
  explicit RunningItems(Limits l) : lim_(l) {}
  ~RunningItems() { joinAll(); }
  RunningItems(const RunningItems&) = delete;
  RunningItems& operator=(const RunningItems&) = delete;

  // Enters the key and runs body with a child of parent once admitted, unless the key
  // is in the table already (false, nothing started) or joinAll has closed the table.
  // When the body cannot run at once, `waiting` runs first, on the caller's thread and
  // before the body can start (a stop of the key waits for it): it shows the item as
  // waiting without racing the body's own states.
  bool start(const ItemKey& key, const Context& parent, Body body, const std::function<void()>& waiting = {})
      CUEBOLT_EXCLUDES(mu_);
  // As start; when the key's body runs right now it runs once more after it ends
  // (with the body it has), so an event that came while it was ending is not lost.
  void startOrAgain(const ItemKey& key, const Context& parent, Body body) CUEBOLT_EXCLUDES(mu_);
  // As startOrAgain, but what runs after the running body is this body (a waiting
  // key keeps its own).
  void startAfter(const ItemKey& key, const Context& parent, Body body) CUEBOLT_EXCLUDES(mu_);
  // Drops the key when it waits; cancels its task when it runs and waits up to `wait`
  // for it to leave the table. A task that does not end in time keeps running.
  void stop(const ItemKey& key, Duration wait = 1s) CUEBOLT_EXCLUDES(mu_);
  bool has(const ItemKey& key) const CUEBOLT_EXCLUDES(mu_);
  // Keys in the table, waiting or running.
  size_t size() const CUEBOLT_EXCLUDES(mu_);
  // Bodies running now.
  size_t runningBodies() const CUEBOLT_EXCLUDES(mu_);
  // Drops every waiting key and waits for every started thread; the caller has
  // cancelled the running bodies' parent.
  void joinAll() CUEBOLT_EXCLUDES(mu_);

 private:
  enum class State { Entering, Waiting, Running };
  struct Entry {
    Entry(Context p, Body b) : parent(std::move(p)), body(std::move(b)) {}
    State state = State::Waiting;
    Context parent;
    Body body;
    std::optional<Context> ctx;  // while running
    uint64_t ticket = 0;         // tells this wait in its job's queue from an older one
    bool again = false;
    std::optional<Body> then;  // what runs again, when not the same body
    bool dropped = false;  // stopped while entering
  };
  struct JobQueue {
    std::deque<std::pair<ItemKey, uint64_t>> keys;  // may hold tickets of dropped keys
    size_t waiting = 0;  // live tickets in keys
    size_t running = 0;
    bool inTurns = false;
  };
  struct Run {
    ItemKey key;
    Context ctx;
    Body body;
  };
  struct Thread {
    std::thread th;
    std::shared_ptr<bool> done;  // written under mu_
  };

  bool admitNowLocked(const ItemKey& key) const CUEBOLT_REQUIRES(mu_);
  void enqueueLocked(const ItemKey& key, Entry& e) CUEBOLT_REQUIRES(mu_);
  // The next waiting body that may run, marked running; none when at the limits.
  std::optional<Run> nextLocked() CUEBOLT_REQUIRES(mu_);
  Run beginLocked(const ItemKey& key, Entry& e) CUEBOLT_REQUIRES(mu_);
  void launchLocked(Run r, std::list<Thread>& finished) CUEBOLT_REQUIRES(mu_);
  void work(Run r, std::shared_ptr<bool> done);
  void reapLocked(std::list<Thread>& out) CUEBOLT_REQUIRES(mu_);
  // Removes a key that is not running.
  void dropLocked(std::map<ItemKey, Entry>::iterator it) CUEBOLT_REQUIRES(mu_);
  void tidyLocked(const std::string& job) CUEBOLT_REQUIRES(mu_);

  const Limits lim_{};
  mutable Mutex mu_;
  std::condition_variable left_;  // a key left the table, or ended entering
  std::map<ItemKey, Entry> items_ CUEBOLT_GUARDED_BY(mu_);
  std::map<std::string, JobQueue> jobs_ CUEBOLT_GUARDED_BY(mu_);
  std::deque<std::string> turns_ CUEBOLT_GUARDED_BY(mu_);  // jobs with waiting keys, next turn first
  size_t running_ CUEBOLT_GUARDED_BY(mu_) = 0;
  uint64_t tickets_ CUEBOLT_GUARDED_BY(mu_) = 0;
  std::list<Thread> threads_ CUEBOLT_GUARDED_BY(mu_);
  bool closed_ CUEBOLT_GUARDED_BY(mu_) = false;
};

}  // namespace cuebolt::node
