/*
 * Checks that lowerPriority() changes the nice value of a thread already running before the call
 * as well as that of the calling thread.
 */
#include "sys/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cuebolt::sys {
namespace {

TEST(LowerPriority, ReachesThreadsThatAlreadyRun) {
  std::mutex mu;
  std::condition_variable cv;
  pid_t tid = 0;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lk(mu);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return tid != 0; });
  }
  lowerPriority();
  EXPECT_GE(::getpriority(PRIO_PROCESS, 0), kLowNice);
  // Linux keeps a nice value per thread, and PRIO_PROCESS accepts a thread id, so the parked
  // thread is looked up by its own.
  EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), kLowNice);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

}  // namespace
}  // namespace cuebolt::sys
