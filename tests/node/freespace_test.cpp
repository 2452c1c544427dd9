// The free-space cache against a fake drive the test holds and releases, on a
// clock it winds forward.
#include "node/receive/freespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "harness/harness.h"

namespace cuebolt::node {
namespace {

// A drive whose answers the test controls: a held folder blocks until released.
struct Drive {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, uint64_t> free;
  std::set<std::string> held;
  std::map<std::string, int> queries;
  bool fail = false;

  uint64_t ask(const std::string& folder) {
    std::unique_lock lk(mu);
    ++queries[folder];
    cv.wait(lk, [&] { return !held.count(folder); });
    if (fail) throw Error("không đọc được dung lượng ổ");
    return free[folder];
  }
  void hold(const std::string& f) {
    std::lock_guard g(mu);
    held.insert(f);
  }
  void release(const std::string& f) {
    {
      std::lock_guard g(mu);
      held.erase(f);
    }
    cv.notify_all();
  }
  int count(const std::string& f) {
    std::lock_guard g(mu);
    return queries[f];
  }
};

struct Cache {
  Drive drive;
  Clock::time_point now = Clock::now();
  // Declared last: its queries end before the drive goes away.
  FreeSpace fs{[this](const std::string& f) { return drive.ask(f); }, [this] { return now; }};
};

TEST(FreeSpace, OneQueryPerTenSecondsAndFailuresKeepTheValue) {
  Cache c;
  c.drive.free["/media"] = 500;
  EXPECT_EQ(c.fs.get("/media"), 500u);
  c.drive.free["/media"] = 400;
  c.now += 10s;  // 10 s itself is still fresh
  EXPECT_EQ(c.fs.get("/media"), 500u);
  EXPECT_EQ(c.drive.count("/media"), 1);
  c.now += 1ms;
  EXPECT_EQ(c.fs.get("/media"), 400u);
  EXPECT_EQ(c.drive.count("/media"), 2);

  c.drive.fail = true;
  c.now += 11s;
  EXPECT_EQ(c.fs.get("/media"), 400u);  // a failed answer stores nothing
  EXPECT_EQ(c.drive.count("/media"), 3);
}

TEST(FreeSpace, ASlowDriveGivesTheValueInHandAndItsLateAnswerLater) {
  Cache c;
  c.drive.free["/slow"] = 777;
  c.drive.hold("/slow");
  EXPECT_EQ(c.fs.get("/slow"), 0u);  // after waiting at most 300 ms
  c.now += 11s;
  EXPECT_EQ(c.fs.get("/slow"), 0u);  // the query still runs: no second one
  EXPECT_EQ(c.drive.count("/slow"), 1);
  c.drive.release("/slow");
  EXPECT_TRUE(test::eventually([&] { return c.fs.get("/slow") == 777u; }));
  EXPECT_EQ(c.drive.count("/slow"), 1);
}

TEST(FreeSpace, SwitchingFoldersStartsAgainFromZero) {
  Cache c;
  c.drive.free["/a"] = 1;
  c.drive.free["/b"] = 2;
  EXPECT_EQ(c.fs.get("/a"), 1u);
  EXPECT_EQ(c.fs.get("/b"), 2u);
  EXPECT_EQ(c.fs.get("/a"), 1u);
  EXPECT_EQ(c.drive.count("/a"), 2);

  c.drive.hold("/b");
  EXPECT_EQ(c.fs.get("/b"), 0u);  // a new folder starts at 0, not at /a's value
  c.drive.hold("/a");
  EXPECT_EQ(c.fs.get("/a"), 0u);
  c.drive.release("/b");  // /b's late answer must not land on /a
  c.drive.release("/a");
  EXPECT_TRUE(test::eventually([&] { return c.fs.get("/a") == 1u; }));
}

TEST(FreeSpace, ADriveThatHangsDoesNotDelayTheEndOfTheCache) {
  // The drive outlives the cache here, as a hung share outlives the node.
  auto drive = std::make_shared<Drive>();
  drive->free["/dead"] = 5;
  drive->hold("/dead");
  auto t0 = Clock::now();
  {
    FreeSpace fs([drive](const std::string& f) { return drive->ask(f); });
    EXPECT_EQ(fs.get("/dead"), 0u);
  }
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(drive->count("/dead"), 1);
  drive->release("/dead");  // the query left behind ends on its own
}

}  // namespace
}  // namespace cuebolt::node
