#include "node/common/nodetasks.h"

#include "base/error.h"
#include "base/locks.h"
#include "node/common/log.h"

namespace cuebolt::node {

void NodeTasks::logFault(const std::string& name, const std::string& what) {
  log_.errorf("lỗi nội bộ ({}): {}\n{}", name, what, stackTrace());
}

void NodeTasks::goSafe(const std::string& name, std::function<void()> fn) {
  MutexLock g(mu_);
  tasks_.emplace_back([this, name, fn = std::move(fn)] {
    for (;;) {
      try {
        fn();
        return;
      } catch (...) {
        logFault(name, errorText(std::current_exception()));
      }
      if (!ctx_.sleep(1s)) return;
    }
  });
}

void NodeTasks::guard(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    logFault(name, errorText(std::current_exception()));
  }
}

void NodeTasks::goGuarded(const std::string& name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> ended;
  {
    MutexLock g(mu_);
    // Stop cancels before it takes the task list: a task asked for after that would
    // never be joined.
    if (ctx_.done()) return;
    // One-off tasks are started all the time (offers, hashing, pushes): join those
    // that have ended, so a long-running node does not collect them.
    for (size_t i = 0; i < oneOffs_.size();) {
      if (oneOffs_[i].second->load()) {
        ended.push_back(std::move(oneOffs_[i].first));
        oneOffs_[i] = std::move(oneOffs_.back());
        oneOffs_.pop_back();
      } else {
        ++i;
      }
    }
    oneOffs_.emplace_back(std::thread([this, name, fn = std::move(fn), done] {
                            guard(name, fn);
                            done->store(true);
                          }),
                          done);
  }
  for (auto& t : ended) t.join();
}

void NodeTasks::joinAll() {
  // A task may start another while it ends: join until none is left.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      MutexLock g(mu_);
      tasks.swap(tasks_);
      for (auto& [t, done] : oneOffs_) tasks.push_back(std::move(t));
      oneOffs_.clear();
    }
    if (tasks.empty()) break;
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }
}

}  // namespace cuebolt::node
