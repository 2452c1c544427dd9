#pragma once
// Locks whose rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety) reads the attributes below: a field marked CUEBOLT_GUARDED_BY(mu_)
// may only be touched with mu_ held, a function marked CUEBOLT_REQUIRES(mu_) only be
// called with it held, one marked CUEBOLT_EXCLUDES(mu_) only without. GCC ignores them.
//
// std::mutex carries no such attribute in libstdc++, so the analysis cannot see it
// taken: every lock of the tree is a Mutex (or SharedMutex) from here, taken through
// MutexLock (held for a scope), UniqueLock (let go and taken again, or waited on with
// a condition variable) or ReaderLock/WriterLock.
//
// A condition-variable predicate runs with the lock held, which the analysis cannot
// follow into the library: write it as a lambda marked CUEBOLT_REQUIRES(mu_).
//
// The order of two locks of one object is written on the lock declared with it:
// CUEBOLT_ACQUIRED_BEFORE(other) or CUEBOLT_ACQUIRED_AFTER(other). Clang 14 checks it
// only under -Wthread-safety-beta (the build turns that on), and only where both are
// taken in one function, or one is taken in a function that requires the other: the
// analysis does not follow calls. An order between locks of different classes, whose
// locks are private and taken inside their own methods, stays in prose.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define CUEBOLT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CUEBOLT_THREAD_ANNOTATION(x)
#endif

#define CUEBOLT_CAPABILITY(name) CUEBOLT_THREAD_ANNOTATION(capability(name))
#define CUEBOLT_SCOPED_CAPABILITY CUEBOLT_THREAD_ANNOTATION(scoped_lockable)
#define CUEBOLT_GUARDED_BY(mu) CUEBOLT_THREAD_ANNOTATION(guarded_by(mu))
#define CUEBOLT_REQUIRES(...) CUEBOLT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CUEBOLT_REQUIRES_SHARED(...) CUEBOLT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define CUEBOLT_ACQUIRED_BEFORE(...) CUEBOLT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CUEBOLT_ACQUIRED_AFTER(...) CUEBOLT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CUEBOLT_EXCLUDES(...) CUEBOLT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CUEBOLT_ACQUIRE(...) CUEBOLT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CUEBOLT_ACQUIRE_SHARED(...) CUEBOLT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CUEBOLT_RELEASE(...) CUEBOLT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CUEBOLT_RELEASE_SHARED(...) CUEBOLT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CUEBOLT_TRY_ACQUIRE(...) CUEBOLT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CUEBOLT_NO_THREAD_SAFETY_ANALYSIS CUEBOLT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace cuebolt {

class CUEBOLT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CUEBOLT_ACQUIRE() { mu_.lock(); }
  void unlock() CUEBOLT_RELEASE() { mu_.unlock(); }
  bool try_lock() CUEBOLT_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For std::condition_variable, through UniqueLock::native().
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CUEBOLT_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() CUEBOLT_ACQUIRE() { mu_.lock(); }
  void unlock() CUEBOLT_RELEASE() { mu_.unlock(); }
  bool try_lock() CUEBOLT_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() CUEBOLT_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() CUEBOLT_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for a scope.
class CUEBOLT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CUEBOLT_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock already held (after a successful try_lock()).
  MutexLock(Mutex& mu, std::adopt_lock_t) CUEBOLT_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() CUEBOLT_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for a scope, with room to let it go and take it again, or to wait on
// a std::condition_variable through native().
class CUEBOLT_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) CUEBOLT_ACQUIRE(mu) : lk_(mu.native()) {}
  // Takes over a lock already held (after a successful try_lock()).
  UniqueLock(Mutex& mu, std::adopt_lock_t) CUEBOLT_REQUIRES(mu) : lk_(mu.native(), std::adopt_lock) {}
  ~UniqueLock() CUEBOLT_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() CUEBOLT_ACQUIRE() { lk_.lock(); }
  void unlock() CUEBOLT_RELEASE() { lk_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex shared (ReaderLock) or alone (WriterLock) for a scope; the
// writer can let it go and take it again.
class CUEBOLT_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) CUEBOLT_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() CUEBOLT_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class CUEBOLT_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) CUEBOLT_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() CUEBOLT_RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() CUEBOLT_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() CUEBOLT_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

}  // namespace cuebolt
