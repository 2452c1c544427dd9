#pragma once
// The free space of the media drive, cached so that callers (the status, which is
// built at least every 2 s while a page listens, uploads, receives) never wait
// long on a slow or hung drive.
//
// The cache holds one folder. An answer is reused for 10 s; after that the next
// caller starts a fresh query on a task of its own and waits for it at most
// 300 ms, else returns the value in hand (0 for a folder just switched to). A late
// answer still lands in the cache if the folder is the same. At most one query per
// folder is in flight: a caller that finds one running waits for it (the same
// 300 ms) instead of starting another, so a hung drive holds one task, not one per
// call. A query runs on state it shares with the cache, so a hung one outlives the
// cache: its end is waited for briefly, never for as long as a dead share may hang.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/locks.h"

namespace cuebolt::node {

class FreeSpace {
 public:
  using DiskFn = std::function<uint64_t(const std::string& folder)>;  // throws on failure
  using NowFn = std::function<Clock::time_point()>;

  explicit FreeSpace(DiskFn disk, NowFn now = Clock::now, Duration wait = 300ms);
  // Waits for the queries still running, each at most kStopWait; one that hangs
  // longer is left to end on its own.
  ~FreeSpace();
  FreeSpace(const FreeSpace&) = delete;
  FreeSpace& operator=(const FreeSpace&) = delete;

  uint64_t get(const std::string& folder);

  static constexpr Duration kStopWait = 100ms;

 private:
  struct Query {
    std::string folder;
    bool done = false;
    std::thread task;
  };
  struct State {
    Mutex mu;
    std::condition_variable cv;
    bool refreshed CUEBOLT_GUARDED_BY(mu) = false;
    Clock::time_point at CUEBOLT_GUARDED_BY(mu){};
    uint64_t val CUEBOLT_GUARDED_BY(mu) = 0;
    std::string root CUEBOLT_GUARDED_BY(mu);
    std::list<std::shared_ptr<Query>> queries CUEBOLT_GUARDED_BY(mu);
  };
  static void reapLocked(State& s) CUEBOLT_REQUIRES(s.mu);

  const DiskFn disk_;
  const NowFn now_;
  const Duration wait_;
  const std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace cuebolt::node
