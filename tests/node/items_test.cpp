// The running-item table and the start-up pass over the job store.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "harness/harness.h"
#include "jobs_fixture.h"
#include "node/common/log.h"
#include "node/receive/items.h"

namespace cuebolt::test {
namespace {

using node::ItemKey;
using node::RunningItems;

TEST(RunningItems, OneTaskPerKeyAndTheKeyLeavesBeforeTheCancellationFires) {
  RunningItems table;
  auto parent = Context::background().child();
  ItemKey key{"j", "me", 0};
  Chan<int> started(4);
  std::atomic<int> runs{0};
  // 0: the cancellation callback has not run yet; 1: the key had left; 2: it had not.
  std::atomic<int> keyAtCancel{0};
  auto body = [&](const Context& c) {
    ++runs;
    started.tryPush(1);
    c.wait();
  };
  ASSERT_TRUE(table.start(key, parent, body));
  EXPECT_FALSE(table.start(key, parent, body));  // the first still runs
  ASSERT_TRUE(started.popFor(Context::background(), 10s));
  EXPECT_TRUE(table.has(key));
  EXPECT_EQ(table.size(), 1u);

  // A task that ends by itself cancels its own context only after leaving the table.
  ItemKey other{"j", "me", 1};
  Chan<Context> ctxs(1);
  table.start(other, parent, [&](const Context& c) { ctxs.tryPush(c); });
  auto c = ctxs.popFor(Context::background(), 10s);
  ASSERT_TRUE(c);
  auto reg = c->onCancel([&] { keyAtCancel = table.has(other) ? 2 : 1; });
  // done() turns true before the callbacks run: wait for the callback itself.
  EXPECT_TRUE(eventually([&] { return keyAtCancel != 0; }));
  EXPECT_EQ(keyAtCancel, 1);

  table.stop(key);  // waits until the task has left
  EXPECT_FALSE(table.has(key));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(table.start(key, parent, body));  // a new task may start now
  EXPECT_TRUE(started.popFor(Context::background(), 10s));
  parent.cancel();
  table.joinAll();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.start(key, Context::background(), body));  // closed
}

TEST(RunningItems, StopGivesUpOnATaskThatIgnoresItsCancellation) {
  RunningItems table;
  ItemKey key{"j", "me", 0};
  Chan<int> release(1), started(1);
  table.start(key, Context::background(), [&](const Context&) {
    started.tryPush(1);
    release.pop(Context::background());
  });
  started.pop(Context::background());
  table.stop(key, 50ms);
  EXPECT_TRUE(table.has(key));  // still running; it leaves when it ends
  release.tryPush(1);
  EXPECT_TRUE(eventually([&] { return !table.has(key); }));
}

TEST(RunningItems, ARestartAfterAStopWaitsForTheOldTaskInsteadOfGettingLost) {
  RunningItems table;
  ItemKey key{"j", "me", 0};
  Chan<int> release(1), started(2);
  std::atomic<int> runs{0}, inside{0}, overlapped{0};
  auto body = [&](const Context&) {
    if (inside++ > 0) overlapped = 1;
    if (runs++ == 0) {
      started.tryPush(1);
      release.pop(Context::background());  // slow to end, deaf to its cancellation
    }
    --inside;
  };
  table.start(key, Context::background(), body);
  started.pop(Context::background());
  table.stop(key, 50ms);
  table.startOrAgain(key, Context::background(), body);
  EXPECT_EQ(runs, 1) << "never beside the old task";
  release.tryPush(1);
  EXPECT_TRUE(eventually([&] { return runs == 2 && !table.has(key); }));
  EXPECT_EQ(overlapped, 0);
}

TEST(RunningItems, AFewBodiesRunPerJobAndWaitingJobsTakeTurns) {
  RunningItems table(RunningItems::Limits{.perJob = 2, .total = 1});
  auto parent = Context::background().child();
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  };
  Chan<int> go(1), firstRuns(1);
  auto start = [&](const std::string& job, int64_t idx, bool block = false) {
    std::string name = job + std::to_string(idx);
    return table.start(
        ItemKey{job, "me", idx}, parent,
        [&, name, block](const Context&) {
          note("run " + name);
          if (block) {
            firstRuns.tryPush(1);
            go.pop(Context::background());
          }
        },
        [&, name] { note("wait " + name); });
  };
  ASSERT_TRUE(start("a", 0, true));
  ASSERT_TRUE(firstRuns.popFor(Context::background(), 10s));
  for (int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(start("a", i));
  for (int64_t i = 0; i <= 1; ++i) ASSERT_TRUE(start("b", i));
  ASSERT_TRUE(start("a", 4));
  EXPECT_FALSE(start("a", 2));  // it waits already: one task per key
  EXPECT_EQ(table.size(), 7u);
  EXPECT_EQ(table.runningBodies(), 1u);
  table.stop(ItemKey{"a", "me", 4});  // a waiting key leaves without running
  EXPECT_FALSE(table.has(ItemKey{"a", "me", 4}));

  go.tryPush(1);
  EXPECT_TRUE(eventually([&] { return table.size() == 0; }));
  std::lock_guard g(mu);
  // Each waiting key showed so before its body ran; within a job in start order,
  // and the jobs in turns.
  EXPECT_EQ(events, (std::vector<std::string>{"run a0", "wait a1", "wait a2", "wait a3", "wait b0", "wait b1",
                                              "wait a4", "run a1", "run b0", "run a2", "run b1", "run a3"}));
}

TEST(RunningItems, ThousandsOfWaitingKeysHoldNoThreadAndCloseAtOnce) {
  auto parent = Context::background().child();
  std::atomic<int> runs{0};
  const int before = threadCount();
  {
    RunningItems table;
    for (int job = 0; job < 2; ++job)
      for (int64_t i = 0; i < 3000; ++i)
        table.start(ItemKey{"j" + std::to_string(job), "me", i}, parent, [&](const Context& c) {
          ++runs;
          c.wait();
        });
    EXPECT_EQ(table.size(), 6000u);
    EXPECT_TRUE(eventually([&] { return runs == 8; }));
    EXPECT_EQ(table.runningBodies(), 8u);
    EXPECT_LT(threadCount() - before, 50);
    EXPECT_TRUE(table.has(ItemKey{"j1", "me", 2999}));
    parent.cancel();
    table.joinAll();
    EXPECT_EQ(table.size(), 0u);
  }
  EXPECT_EQ(runs, 8);  // the waiting ones never began
}

TEST(RunningItems, AStartForARunningBodyRunsItOnceMoreAfterItEnds) {
  RunningItems table;
  auto parent = Context::background().child();
  ItemKey key{"j", "me", 0};
  std::atomic<int> runs{0};
  Chan<int> release(1), started(4);
  auto body = [&](const Context&) {
    started.tryPush(++runs);
    if (runs == 1) release.pop(Context::background());
  };
  table.startOrAgain(key, parent, body);  // absent: it starts
  ASSERT_TRUE(started.popFor(Context::background(), 10s));
  table.startOrAgain(key, parent, body);
  table.startOrAgain(key, parent, body);  // merged with the one before
  release.tryPush(1);
  EXPECT_EQ(started.popFor(Context::background(), 10s), 2);
  EXPECT_TRUE(eventually([&] { return !table.has(key); }));
  EXPECT_EQ(runs, 2);
  parent.cancel();
}

TEST(Resume, StartsUnfinishedOwnItemsOnlyAndRaisesOwnSequenceNumbers) {
  TempDir dir;
  std::string self;
  {
    auto n = test::createNode(dir.path().string(), false, 0, false);
    self = n->id();
    // Five files: finished, held, working, never written, and one missing from the list.
    addJob(*n, makeJob("a", "peer", {self}, 5));
    const char* phases[] = {"saved", "choose", "downloading", ""};
    for (int i = 0; i < 4; ++i)
      if (*phases[i]) n->state().setSelf("a", i, node::phase(phases[i], ""));
    n->store().with("a", [&](JobRec& r) { r.states[self].resize(4); });
    addJob(*n, makeJob("b", "peer", {"other"}, 2));  // not a target here
    n->store().save();
  }
  test::setEnv("BOLTCUE_QUIET", "1");
  auto n = test::createNode(dir.path().string(), false, freePort(), false);
  n->start();
  auto lines = n->log().since(0, 0);
  int resumed = 0;
  for (const auto& l : lines)
    if (l.msg == "tiếp tục 3 việc dở dang") ++resumed;
  EXPECT_EQ(resumed, 1);
  // The states this node had pushed before a crash may be newer than the saved ones;
  // what it says from now on must still win at its peers.
  auto saved = n->store().getItem("a", self, 0);
  ASSERT_TRUE(saved);
  EXPECT_GT(saved->seq, 1000000u);
  EXPECT_EQ(saved->phase, "saved");
  n->stop();
}

TEST(Resume, AnEmptyStoreLogsNothing) {
  test::setEnv("BOLTCUE_QUIET", "1");
  TempDir dir;
  auto n = test::createNode(dir.path().string(), false, freePort(), false);
  n->start();
  for (const auto& l : n->log().since(0, 0)) EXPECT_EQ(l.msg.find("việc dở dang"), std::string::npos);
  EXPECT_EQ(n->receiver().runningCount(), 0);
  n->stop();
}

TEST(TargetFinished, OnlyRealFinishedStatesOfEveryFileCount) {
  LocalNode ln;
  addJob(*ln.n, makeJob("j", ln.id(), {"t"}, 2));
  EXPECT_FALSE(ln->state().targetFinished("j", "t"));  // nothing heard
  ln->store().placeholder("j", "t", 0, "saved", "");
  ln->store().placeholder("j", "t", 1, "saved", "");
  EXPECT_FALSE(ln->state().targetFinished("j", "t"));  // placeholders only
  ln->store().merge("j", "t", 0, state("saved", 3));
  EXPECT_FALSE(ln->state().targetFinished("j", "t"));
  ln->store().merge("j", "t", 1, state("ready", 2));
  EXPECT_FALSE(ln->state().targetFinished("j", "t"));  // held is not finished
  ln->store().merge("j", "t", 1, state("error", 4));
  EXPECT_TRUE(ln->state().targetFinished("j", "t"));
  EXPECT_TRUE(ln->state().targetFinished("gone", "t"));
}

TEST(SetSelf, MarksTheHubEvenWhenNothingChangedAndIgnoresUnknownItems) {
  LocalNode ln;
  addJob(*ln.n, makeJob("j", "peer", {ln.id()}, 2));
  auto q = ln->hub().subscribe();
  ln->state().setSelf("j", 1, [](Item&) {});
  ln->state().setSelf("j", 5, node::phase("error", "x"));
  ln->state().setSelf("nope", 0, node::phase("error", "x"));
  ln->hub().flush();
  auto msg = q->tryPop();
  ASSERT_TRUE(msg);
  auto j = Json::parse(**msg);
  ASSERT_EQ(j["t"], "items") << **msg;
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["idx"], 1);
  EXPECT_EQ(j["items"][0]["item"]["seq"], 1);
  auto item = ln->store().getItem("j", ln.id(), 0);
  ASSERT_TRUE(item);  // the list grew to the file count
  EXPECT_EQ(item->phase, "");
}

}  // namespace
}  // namespace cuebolt::test
