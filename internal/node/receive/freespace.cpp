#include "node/receive/freespace.h"

#include <vector>

namespace cuebolt::node {

namespace {
constexpr auto kFreshFor = 10s;
}

FreeSpace::FreeSpace(DiskFn disk, NowFn now, Duration wait)
    : disk_(std::move(disk)), now_(std::move(now)), wait_(wait) {}

FreeSpace::~FreeSpace() {
  std::list<std::shared_ptr<Query>> all;
  {
    std::lock_guard g(mu_);
    all.swap(queries_);
  }
  for (auto& q : all)
    if (q->task.joinable()) q->task.join();
}

void FreeSpace::reapLocked() {
  // A query marked done has left the lock for good; joining it is immediate.
  for (auto it = queries_.begin(); it != queries_.end();) {
    if ((*it)->done) {
      (*it)->task.join();
      it = queries_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t FreeSpace::get(const std::string& folder) {
  std::unique_lock lk(mu_);
  reapLocked();
  std::shared_ptr<Query> running;
  for (auto& q : queries_)
    if (q->folder == folder) running = q;
  auto now = now_();
  bool fresh = refreshed_ && root_ == folder && now - at_ <= kFreshFor;
  if (!fresh) {
    refreshed_ = true;
    at_ = now;
    if (folder != root_) {
      root_ = folder;
      val_ = 0;
    }
    if (!running) {
      running = std::make_shared<Query>();
      running->folder = folder;
      running->task = std::thread([this, q = running] {
        uint64_t v = 0;
        bool ok = false;
        try {
          v = disk_(q->folder);
          ok = true;
        } catch (...) {
        }
        std::lock_guard g(mu_);
        if (ok && root_ == q->folder) val_ = v;
        q->done = true;
        cv_.notify_all();
      });
      queries_.push_back(running);
    }
  }
  if (running) cv_.wait_for(lk, wait_, [&] { return running->done; });
  return val_;
}

}  // namespace cuebolt::node
