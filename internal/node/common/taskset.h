#pragma once
#include "base/locks.h"
// A set of one-off threads that an owner starts often (timers, refreshes, scans)
// and must join before it goes away. Finished threads are joined as new ones start,
// so a long-running owner does not collect them.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace cuebolt::node {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { joinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts fn on a thread of its own; after joinAll, nothing starts any more.
  void go(std::function<void()> fn) {
    std::list<Task> done;
    MutexLock g(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        done.splice(done.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), flag] {
                        fn();
                        flag->store(true);
                      }),
                      flag});
    for (auto& t : done) t.th.join();  // already finished: returns at once
  }

  // Waits for every started thread; the owner has made them end (cancellation).
  void joinAll() {
    std::list<Task> all;
    {
      MutexLock g(mu_);
      closed_ = true;
      all.swap(tasks_);
    }
    for (auto& t : all)
      if (t.th.joinable()) t.th.join();
  }

 private:
  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::list<Task> tasks_ CUEBOLT_GUARDED_BY(mu_);
  bool closed_ CUEBOLT_GUARDED_BY(mu_) = false;
};

}  // namespace cuebolt::node
