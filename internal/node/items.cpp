/*
 * Runs each body on its own thread and keeps three tables under one lock: running keys, threads
 * still to be joined, and one waiting restart per key. A launch enters the key before its thread
 * exists; the thread's last steps remove it and launch the waiting restart. Finished threads are
 * moved out under the lock and joined after it is released.
 */
#include "node/items.h"

namespace cuebolt::node {

void RunningItems::reapLocked(std::list<Thread>& out) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      // `it++` steps on before the splice, since an iterator to the moved node would continue in
      // `out`.
      out.splice(out.end(), threads_, it++);
    } else {
      ++it;
    }
  }
}

void RunningItems::launchLocked(const ItemKey& key, const Context& parent, Body body) {
  Context c = parent.child();
  running_.emplace(key, c);
  auto done = std::make_shared<bool>(false);
  threads_.push_back({std::thread([this, key, c, done, body = std::move(body)] {
                        body(c);
                        {
                          std::lock_guard g2(mu_);
                          running_.erase(key);
                          *done = true;
                          auto p = pending_.find(key);
                          if (p != pending_.end()) {
                            Pending next = std::move(p->second);
                            pending_.erase(p);
                            // Still under the lock that erased the key, so no concurrent start can
                            // slip in before the waiting restart.
                            if (!closed_) launchLocked(key, next.parent, std::move(next.body));
                          }
                        }
                        left_.notify_all();
                        c.cancel();
                      }),
                      done});
}

bool RunningItems::start(const ItemKey& key, const Context& parent, Body body) {
  std::list<Thread> finished;
  {
    std::lock_guard g(mu_);
    if (closed_ || running_.count(key)) return false;
    reapLocked(finished);
    launchLocked(key, parent, std::move(body));
  }
  for (auto& t : finished) t.th.join();  // already at their end
  return true;
}

void RunningItems::restart(const ItemKey& key, const Context& parent, Body body) {
  std::list<Thread> finished;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    if (running_.count(key)) {
      pending_.insert_or_assign(key, Pending{parent, std::move(body)});
      return;
    }
    reapLocked(finished);
    launchLocked(key, parent, std::move(body));
  }
  for (auto& t : finished) t.th.join();
}

void RunningItems::stop(const ItemKey& key, Duration wait) {
  std::unique_lock lk(mu_);
  auto it = running_.find(key);
  if (it == running_.end()) return;
  // Copied because the task may erase its map entry as soon as the lock is released.
  Context c = it->second;
  lk.unlock();
  c.cancel();
  lk.lock();
  left_.wait_for(lk, wait, [&] { return !running_.count(key); });
}

bool RunningItems::has(const ItemKey& key) const {
  std::lock_guard g(mu_);
  return running_.count(key) > 0;
}

size_t RunningItems::size() const {
  std::lock_guard g(mu_);
  return running_.size();
}

void RunningItems::joinAll() {
  std::list<Thread> all;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    pending_.clear();
    // Joined outside the lock, since an ending thread needs `mu_` to remove its key; with
    // `closed_` set, nothing is added to `threads_` afterwards.
    all.swap(threads_);
  }
  for (auto& t : all)
    if (t.th.joinable()) t.th.join();
}

}  // namespace cuebolt::node
