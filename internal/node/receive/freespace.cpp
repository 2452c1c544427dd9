#include "node/receive/freespace.h"

#include "base/locks.h"

#include <vector>

namespace cuebolt::node {

namespace {
constexpr auto kFreshFor = 10s;
}

FreeSpace::FreeSpace(DiskFn disk, NowFn now, Duration wait)
    : disk_(std::move(disk)), now_(std::move(now)), wait_(wait) {}

FreeSpace::~FreeSpace() {
  UniqueLock lk(s_->mu);
  std::list<std::shared_ptr<Query>> all;
  all.swap(s_->queries);
  for (auto& q : all) {
    // A statvfs on a dead share can hang for minutes; the query holds the state it
    // writes to, so leaving it behind is safe.
    s_->cv.wait_for(lk.native(), kStopWait, [&] { return q->done; });
    if (q->done) {
      q->task.join();
    } else {
      q->task.detach();
    }
  }
}

void FreeSpace::reapLocked(State& s) {
  // A query marked done has left the lock for good; joining it is immediate.
  for (auto it = s.queries.begin(); it != s.queries.end();) {
    if ((*it)->done) {
      (*it)->task.join();
      it = s.queries.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t FreeSpace::get(const std::string& folder) {
  State& s = *s_;
  UniqueLock lk(s.mu);
  reapLocked(s);
  std::shared_ptr<Query> running;
  for (auto& q : s.queries)
    if (q->folder == folder) running = q;
  auto now = now_();
  bool fresh = s.refreshed && s.root == folder && now - s.at <= kFreshFor;
  if (!fresh) {
    s.refreshed = true;
    s.at = now;
    if (folder != s.root) {
      s.root = folder;
      s.val = 0;
    }
    if (!running) {
      running = std::make_shared<Query>();
      running->folder = folder;
      running->task = std::thread([st = s_, disk = disk_, q = running] {
        uint64_t v = 0;
        bool ok = false;
        try {
          v = disk(q->folder);
          ok = true;
        } catch (...) {
        }
        MutexLock g(st->mu);
        if (ok && st->root == q->folder) st->val = v;
        q->done = true;
        st->cv.notify_all();
      });
      s.queries.push_back(running);
    }
  }
  if (running) s.cv.wait_for(lk.native(), wait_, [&] { return running->done; });
  return s.val;
}

}  // namespace cuebolt::node
