/*
 * Runs keyed bodies on threads, within a limit per job and one over all jobs. start either begins
 * a body at once or queues its key; work, the loop of a thread, frees the slot when its body
 * returns and asks nextLocked for another before the thread ends. The entries in items_, the
 * queues in jobs_ and the counts must agree, so they change together under mu_.
 */
#include "node/receive/items.h"

#include "base/locks.h"

#include <system_error>

namespace cuebolt::node {

// Ended threads move to the caller's list so that they are joined after mu_ is released.
void RunningItems::reapLocked(std::list<Thread>& out) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      out.splice(out.end(), threads_, it++);
    } else {
      ++it;
    }
  }
}

// A free slot is not enough: with 3 of 4 bodies running and one key waiting, a newcomer is
// refused, or it would overtake that key.
bool RunningItems::admitNowLocked(const ItemKey& key) const {
  if (closed_ || running_ >= lim_.total) return false;
  auto q = jobs_.find(key.job);
  return q == jobs_.end() || (q->second.waiting == 0 && q->second.running < lim_.perJob);
}

void RunningItems::enqueueLocked(const ItemKey& key, Entry& e) {
  e.state = State::Waiting;
  // A key stopped at ticket 5 and started again may get 9; the old pair still in the deque then no
  // longer matches.
  e.ticket = ++tickets_;
  JobQueue& q = jobs_[key.job];
  q.keys.emplace_back(key, e.ticket);
  ++q.waiting;
  if (!q.inTurns) {
    q.inTurns = true;
    turns_.push_back(key.job);
  }
}

RunningItems::Run RunningItems::beginLocked(const ItemKey& key, Entry& e) {
  e.state = State::Running;
  e.ctx = e.parent.child();
  ++jobs_[key.job].running;
  ++running_;
  return Run{key, *e.ctx, std::move(e.body)};
}

std::optional<RunningItems::Run> RunningItems::nextLocked() {
  // The count limits the search to one round, so it ends even when each job is full. With turns A,
  // B and A at its limit, A goes to the back, B's first key begins, and A is first again next
  // time.
  for (size_t turns = turns_.size(); turns > 0 && !closed_ && running_ < lim_.total; --turns) {
    std::string job = std::move(turns_.front());
    turns_.pop_front();
    JobQueue& q = jobs_[job];
    // Tickets of keys stopped while they waited are skipped here.
    auto live = [&](const std::pair<ItemKey, uint64_t>& t) CUEBOLT_REQUIRES(mu_) {
      auto it = items_.find(t.first);
      return it != items_.end() && it->second.state == State::Waiting && it->second.ticket == t.second;
    };
    while (!q.keys.empty() && !live(q.keys.front())) q.keys.pop_front();
    if (q.keys.empty()) {
      q.inTurns = false;
      tidyLocked(job);
      continue;
    }
    turns_.push_back(job);  // whether it runs one now or not, the other jobs come first
    if (q.running >= lim_.perJob) continue;
    ItemKey key = q.keys.front().first;
    q.keys.pop_front();
    --q.waiting;
    auto it = items_.find(key);
    if (it->second.parent.done()) {
      // The node is stopping: the waiting item is not begun.
      items_.erase(it);
      left_.notify_all();
      // This pass began nothing, so it is not counted; the loop still ends, because each such pass
      // removes an item.
      ++turns;
      continue;
    }
    return beginLocked(key, it->second);
  }
  return std::nullopt;
}

void RunningItems::launchLocked(Run r, std::list<Thread>& finished) {
  reapLocked(finished);
  auto done = std::make_shared<bool>(false);
  // Shared with the thread's closure, so the body is still here to requeue when no thread can be
  // made.
  auto run = std::make_shared<Run>(std::move(r));
  try {
    threads_.push_back({std::thread([this, run, done] { work(std::move(*run), done); }), done});
  } catch (const std::system_error&) {
    // No thread to be had now: the item waits, first in its job, for the next body
    // that ends.
    auto it = items_.find(run->key);
    if (it == items_.end()) return;
    Entry& e = it->second;
    e.ctx.reset();
    e.body = std::move(run->body);
    e.state = State::Waiting;
    e.ticket = ++tickets_;
    JobQueue& q = jobs_[run->key.job];
    --q.running;
    --running_;
    q.keys.emplace_front(run->key, e.ticket);
    ++q.waiting;
    if (!q.inTurns) {
      q.inTurns = true;
      turns_.push_front(run->key.job);
    }
  }
}

void RunningItems::work(Run r, std::shared_ptr<bool> done) {
  for (;;) {
    r.body(r.ctx);
    std::optional<Run> next;
    {
      MutexLock g(mu_);
      auto it = items_.find(r.key);
      JobQueue& q = jobs_[r.key.job];
      --q.running;
      --running_;
      if (it != items_.end() && it->second.again && !closed_) {
        it->second.again = false;
        it->second.ctx.reset();
        it->second.body = it->second.then ? std::move(*it->second.then) : std::move(r.body);
        it->second.then.reset();
        enqueueLocked(r.key, it->second);
      } else {
        if (it != items_.end()) items_.erase(it);
        tidyLocked(r.key.job);
      }
      next = nextLocked();
      // Set under the same lock that found no further work, so whoever reads it under mu_ never
      // joins a thread with a body ahead of it.
      if (!next) *done = true;
    }
    left_.notify_all();
    r.ctx.cancel();
    if (!next) return;
    r = std::move(*next);
  }
}

void RunningItems::dropLocked(std::map<ItemKey, Entry>::iterator it) {
  const std::string job = it->first.job;
  if (it->second.state == State::Waiting) {
    auto q = jobs_.find(job);
    // The count must fall now, as admitNowLocked refuses a job's new keys while it is above zero.
    if (q != jobs_.end()) --q->second.waiting;  // its ticket is skipped when reached
  }
  items_.erase(it);
  left_.notify_all();
}

// A job still named in turns_ keeps its queue: a recreated one would start with inTurns false, and
// the job could then hold two places in the turns.
void RunningItems::tidyLocked(const std::string& job) {
  auto q = jobs_.find(job);
  if (q != jobs_.end() && q->second.running == 0 && q->second.waiting == 0 && !q->second.inTurns)
    jobs_.erase(q);
}

bool RunningItems::start(const ItemKey& key, const Context& parent, Body body, const std::function<void()>& waiting) {
  std::list<Thread> finished;
  bool entering = false;
  {
    MutexLock g(mu_);
    if (closed_ || items_.count(key)) return false;
    Entry& e = items_.try_emplace(key, parent, std::move(body)).first->second;
    if (admitNowLocked(key)) {
      launchLocked(beginLocked(key, e), finished);
    } else if (waiting) {
      // The key is reserved, so a second start returns false, but no queue holds it and no thread
      // can begin it yet.
      e.state = State::Entering;
      entering = true;
    } else {
      enqueueLocked(key, e);
      while (auto r = nextLocked()) launchLocked(std::move(*r), finished);
    }
  }
  auto joinFinished = [&] {
    for (auto& t : finished) t.th.join();  // already at their end
    finished.clear();
  };
  joinFinished();
  if (!entering) return true;

  std::exception_ptr err;
  try {
    waiting();
  } catch (...) {
    // Kept until the end, since the item is queued all the same: an exception from start does not
    // mean the body will not run.
    err = std::current_exception();
  }
  {
    MutexLock g(mu_);
    auto it = items_.find(key);
    if (it->second.dropped || closed_) {
      items_.erase(it);
    } else {
      // Slots may have come free during the callback with no body left to call nextLocked, so this
      // thread looks itself.
      enqueueLocked(key, it->second);
      while (auto r = nextLocked()) launchLocked(std::move(*r), finished);
    }
  }
  left_.notify_all();  // a stop may wait for the end of entering
  joinFinished();
  if (err) std::rethrow_exception(err);
  return true;
}

void RunningItems::startOrAgain(const ItemKey& key, const Context& parent, Body body) {
  {
    MutexLock g(mu_);
    if (closed_) return;
    auto it = items_.find(key);
    if (it != items_.end()) {
      // A flag, not a count: three calls during one run give one rerun.
      if (it->second.state == State::Running) it->second.again = true;
      return;  // a waiting key runs anyway
    }
  }
  start(key, parent, std::move(body));
}

void RunningItems::startAfter(const ItemKey& key, const Context& parent, Body body) {
  {
    MutexLock g(mu_);
    if (closed_) return;
    auto it = items_.find(key);
    if (it != items_.end()) {
      if (it->second.state == State::Running) {
        it->second.again = true;
        it->second.then = std::move(body);
      }
      return;
    }
  }
  start(key, parent, std::move(body));
}

void RunningItems::stop(const ItemKey& key, Duration wait) {
  UniqueLock lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return;
  switch (it->second.state) {
    case State::Waiting:
      dropLocked(it);
      return;
    case State::Entering:
      it->second.dropped = true;
      break;
    case State::Running: {
      // Left set, it would make work queue the key again instead of removing it.
      it->second.again = false;
      it->second.then.reset();
      Context c = *it->second.ctx;
      lk.unlock();
      c.cancel();
      lk.lock();
      break;
    }
  }
  // A timeout is not reported. Called from the key's own body, this uses up the whole wait, since
  // the key leaves only after that body returns.
  left_.wait_for(lk.native(), wait, [&]() CUEBOLT_REQUIRES(mu_) { return !items_.count(key); });
}

bool RunningItems::has(const ItemKey& key) const {
  MutexLock g(mu_);
  return items_.count(key) > 0;
}

size_t RunningItems::size() const {
  MutexLock g(mu_);
  return items_.size();
}

size_t RunningItems::runningBodies() const {
  MutexLock g(mu_);
  return running_;
}

void RunningItems::joinAll() {
  std::list<Thread> all;
  {
    MutexLock g(mu_);
    // From here start refuses keys, work drops reruns and nextLocked yields nothing, so no thread
    // is added after the swap below.
    closed_ = true;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.state == State::Waiting) {
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    // The queues are emptied but kept, since work still lowers the running counts in them.
    for (auto& [job, q] : jobs_) {
      q.keys.clear();
      q.waiting = 0;
      q.inTurns = false;
    }
    turns_.clear();
    all.swap(threads_);
  }
  left_.notify_all();
  // Joined without mu_, which a running body's thread needs to finish. A body must not call this:
  // it would join its own thread.
  for (auto& t : all)
    if (t.th.joinable()) t.th.join();
}

}  // namespace cuebolt::node
