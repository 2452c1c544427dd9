#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "harness/harness.h"

namespace cuebolt {
namespace {

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto root = Context::background().child();
  auto kid = root.child();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_FALSE(kid.sleep(30s));
    woke = true;
  });
  root.cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(kid.err().is(ErrCanceled));
  // A child made after cancellation starts cancelled.
  EXPECT_TRUE(root.child().done());
}

TEST(Context, DeadlineFiresCallbacksWithoutAWaiter) {
  auto ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.onCancel([&] { fired = true; });
  auto until = Clock::now() + 5s;
  while (!fired && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.err().is(ErrDeadline));
  EXPECT_TRUE(ctx.err().timeout());
  // A child cannot outlive its parent's deadline.
  auto parent = Context::background().withTimeout(1h);
  auto kid = parent.withTimeout(2h);
  EXPECT_EQ(kid.deadline(), parent.deadline());
}

TEST(Context, CallbackRunsAtOnceWhenAlreadyDoneAndNotAfterUnregister) {
  auto ctx = Context::background().child();
  int calls = 0;
  { auto reg = ctx.onCancel([&] { ++calls; }); }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
  auto reg = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// While a cancellation runs its callbacks on one thread, the owners of the other
// registrations may be tearing down on theirs: a reset must leave no callback, and
// nothing a callback holds, to run or be destroyed after it returns.
TEST(Context, ResetsDuringACancellationLeaveNothingBehind) {
  auto ctx = Context::background().child();
  std::mutex mu;
  std::condition_variable cv;
  bool firstRunning = false, release = false;
  std::atomic<bool> secondRan{false};
  struct Held {
    explicit Held(std::atomic<bool>& g) : gone(g) {}
    ~Held() { gone = true; }
    std::atomic<bool>& gone;
  };
  std::atomic<bool> heldGone{false};
  auto held = std::make_shared<Held>(heldGone);
  auto first = ctx.onCancel([&, held] {
    std::unique_lock lk(mu);
    firstRunning = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  held.reset();
  auto second = ctx.onCancel([&] { secondRan = true; });

  std::thread canceller([&] { ctx.cancel(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return firstRunning; });
  }
  second.reset();  // not running yet: removed, returns at once
  EXPECT_FALSE(heldGone);
  std::thread releaser([&] {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  });
  first.reset();  // running: waits for it, and for what it holds to be gone
  EXPECT_TRUE(heldGone);
  releaser.join();
  canceller.join();
  EXPECT_FALSE(secondRan);
}

TEST(Chan, TryPushDropsWhenFullAndPopHonoursCancel) {
  Chan<int> q(1);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_FALSE(q.tryPush(2));  // a queue of one merges wake-ups
  auto ctx = Context::background().child();
  EXPECT_EQ(q.pop(ctx), 1);
  std::thread t([&] { std::this_thread::sleep_for(20ms); ctx.cancel(); });
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  t.join();
}

TEST(Gate, PlacesAreCountedAndReleased) {
  Gate g(2);
  auto ctx = Context::background();
  ASSERT_TRUE(g.acquire(ctx));
  Gate::Slot a(&g);
  ASSERT_TRUE(g.tryAcquire());
  Gate::Slot b(&g);
  EXPECT_FALSE(g.acquireFor(ctx, 20ms));
  b.reset();
  EXPECT_TRUE(g.acquireFor(ctx, 20ms));
  g.release();
}

TEST(Gate, GroupsTakeTurnsInOrderAndAnEndedWaitTakesNoPlace) {
  Gate g(1);
  ASSERT_TRUE(g.tryAcquire());
  Chan<std::string> got(8);
  std::vector<std::thread> waiters;
  auto wait = [&](const std::string& name, const std::string& group) {
    const size_t before = g.waiting();
    waiters.emplace_back([&, name, group] {
      if (g.acquire(Context::background(), group)) got.tryPush(name);
    });
    ASSERT_TRUE(test::eventually([&] { return g.waiting() == before + 1; }));  // in this order
  };
  wait("dead1", "dead");
  wait("dead2", "dead");
  auto gone = Context::background().child();
  std::thread ended([&] { EXPECT_FALSE(g.acquire(gone, "dead")); });
  ASSERT_TRUE(test::eventually([&] { return g.waiting() == 3; }));
  wait("dead3", "dead");
  wait("live", "live");
  gone.cancel();
  ended.join();
  EXPECT_EQ(g.waiting(), 4u);  // the ended wait left its place in the line

  // Each release passes the holder's place on to the waiter whose turn it is.
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    g.release();
    auto name = got.popFor(Context::background(), 10s);
    ASSERT_TRUE(name);
    order.push_back(*name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dead1", "live", "dead2", "dead3"}));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(g.available(), 0);  // dead3 holds the last place
  g.release();
  EXPECT_EQ(g.available(), 1);
}

TEST(Context, WaitOnACancelledContextReturnsAtOnce) {
  auto ctx = Context::background().child();
  ctx.cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(ctx.waitOn(lk, cv, [] { return false; }));
  EXPECT_FALSE(ctx.waitOnUntil(lk, cv, Clock::now() + 1h, [] { return false; }));
  Gate gate(0);
  EXPECT_FALSE(gate.acquire(ctx));
}

TEST(Context, ARegistrationEndedUnderALockItsRunningCallbackNeedsLetsTheLockGo) {
  auto ctx = Context::background().child();
  std::mutex m;
  std::unique_lock lk(m);
  std::atomic<bool> started{false}, ran{false};
  auto reg = ctx.onCancel([&] {
    started = true;
    std::lock_guard g(m);  // as a waiter's wake-up does
    ran = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(reg.reset(lk));  // holding on to m here would wait forever
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_TRUE(ran);
  lk.unlock();
  canceller.join();

  // Nothing running: the lock is kept throughout and the callback never runs.
  auto quiet = Context::background().child();
  lk.lock();
  bool called = false;
  auto idle = quiet.onCancel([&] { called = true; });
  EXPECT_FALSE(idle.reset(lk));
  EXPECT_TRUE(lk.owns_lock());
  quiet.cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace cuebolt
