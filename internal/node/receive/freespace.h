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
// call.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace cuebolt::node {

class FreeSpace {
 public:
  using DiskFn = std::function<uint64_t(const std::string& folder)>;  // throws on failure
  using NowFn = std::function<Clock::time_point()>;

  explicit FreeSpace(DiskFn disk, NowFn now = Clock::now, Duration wait = 300ms);
  // Waits for queries still running.
  ~FreeSpace();
  FreeSpace(const FreeSpace&) = delete;
  FreeSpace& operator=(const FreeSpace&) = delete;

  uint64_t get(const std::string& folder);

 private:
  struct Query {
    std::string folder;
    bool done = false;
    std::thread task;
  };
  void reapLocked();

  const DiskFn disk_;
  const NowFn now_;
  const Duration wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool refreshed_ = false;
  Clock::time_point at_{};
  uint64_t val_ = 0;
  std::string root_;
  std::list<std::shared_ptr<Query>> queries_;
};

}  // namespace cuebolt::node
