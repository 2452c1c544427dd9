#include "base/context.h"
#include "base/locks.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace cuebolt {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled CUEBOLT_GUARDED_BY(mu) = false;
  bool byDeadline CUEBOLT_GUARDED_BY(mu) = false;
  std::optional<Clock::time_point> deadline CUEBOLT_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks CUEBOLT_GUARDED_BY(mu);
  uint64_t nextId CUEBOLT_GUARDED_BY(mu) = 1;
  // Callback ids currently running, so unregistration can wait for them.
  uint64_t runningId CUEBOLT_GUARDED_BY(mu) = 0;
  std::thread::id runningThread CUEBOLT_GUARDED_BY(mu);
  std::vector<std::weak_ptr<CtxState>> children CUEBOLT_GUARDED_BY(mu);
  std::shared_ptr<CtxState> parent;  // set before the state is shared; keeps the chain alive for deadline lookup

  void cancel(bool deadlineHit) CUEBOLT_EXCLUDES(mu) {
    std::vector<std::weak_ptr<CtxState>> kids;
    {
      MutexLock g(mu);
      if (cancelled) return;
      cancelled = true;
      byDeadline = deadlineHit;
      kids.swap(children);
    }
    cv.notify_all();
    // Callbacks stay registered until their turn: a registration reset before then
    // removes its callback, which then never runs. The one running is destroyed
    // before it is marked done, so a reset that waits for it also outlives whatever
    // it holds (a connection holding a socket of an io_context about to end).
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock g(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        runningId = first->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;
      {
        MutexLock g(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(deadlineHit);
  }
};

namespace {

// One thread fires every deadline; contexts register when they are made.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void add(Clock::time_point at, std::weak_ptr<CtxState> s) CUEBOLT_EXCLUDES(mu_) {
    {
      MutexLock g(mu_);
      q_.push(Entry{at, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<CtxState> s;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() CUEBOLT_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk.native());
        continue;
      }
      auto at = q_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lk.native(), at);
        continue;
      }
      auto e = q_.top();
      q_.pop();
      lk.unlock();
      if (auto s = e.s.lock()) s->cancel(true);
      lk.lock();
    }
  }
  Mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace
}  // namespace detail

using detail::CtxState;

Context Context::background() { return Context(std::make_shared<CtxState>()); }

Context Context::child() const {
  auto c = std::make_shared<CtxState>();
  c->parent = s_;
  bool parentDone;
  bool parentByDeadline;
  {
    MutexLock g(s_->mu);
    {
      MutexLock gc(c->mu);  // nobody else sees c yet; taken for the analysis' sake
      c->deadline = s_->deadline;
    }
    parentDone = s_->cancelled;
    parentByDeadline = s_->byDeadline;
    if (!parentDone) {
      // Drop links to children that are gone, so long-lived parents stay small.
      std::erase_if(s_->children, [](auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (parentDone) c->cancel(parentByDeadline);
  return Context(c);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = child();
  bool fire = false;
  {
    MutexLock g(c.s_->mu);
    if (!c.s_->deadline || t < *c.s_->deadline) {
      c.s_->deadline = t;
      fire = true;
    }
  }
  if (fire) {
    if (Clock::now() >= t)
      c.s_->cancel(true);
    else
      detail::DeadlineTimer::get().add(t, c.s_);
  }
  return c;
}

Context Context::withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->cancel(false); }

bool Context::done() const {
  MutexLock g(s_->mu);
  return s_->cancelled;
}

Error Context::err() const {
  MutexLock g(s_->mu);
  if (s_->byDeadline) return Error(ErrDeadline, ErrDeadline.name).asTimeout();
  return Error(ErrCanceled, ErrCanceled.name);
}

void Context::check() const {
  if (done()) throw err();
}

std::optional<Clock::time_point> Context::deadline() const {
  MutexLock g(s_->mu);
  return s_->deadline;
}

Duration Context::remaining(Duration fallback) const {
  auto d = deadline();
  if (!d) return fallback;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::sleep(Duration d) const {
  auto until = Clock::now() + d;
  UniqueLock lk(s_->mu);
  while (!s_->cancelled) {
    if (s_->cv.wait_until(lk.native(), until) == std::cv_status::timeout && Clock::now() >= until)
      return !s_->cancelled;
  }
  return false;
}

void Context::wait() const {
  UniqueLock lk(s_->mu);
  while (!s_->cancelled) s_->cv.wait(lk.native());
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  {
    MutexLock g(s_->mu);
    if (!s_->cancelled) {
      r.state_ = s_;
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  UniqueLock lk(state_->mu);
  state_->callbacks.erase(id_);
  // If the callback runs right now on another thread, wait for it: it may touch
  // objects the registering code is about to destroy.
  if (state_->runningThread != std::this_thread::get_id())
    while (state_->runningId == id_) state_->cv.wait(lk.native());
  lk.unlock();
  state_.reset();
  id_ = 0;
}

bool Context::Registration::reset(std::unique_lock<std::mutex>& held) {
  if (!state_) return false;
  bool released = false;
  UniqueLock lk(state_->mu);
  state_->callbacks.erase(id_);
  if (state_->runningId == id_ && state_->runningThread != std::this_thread::get_id()) {
    held.unlock();
    released = true;
    while (state_->runningId == id_) state_->cv.wait(lk.native());
  }
  lk.unlock();
  state_.reset();
  id_ = 0;
  if (released) held.lock();
  return released;
}

}  // namespace cuebolt
