#include "node/hub/hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"

namespace cuebolt::node {
namespace {

// A node as the hub sees it: jobs and items it holds, counted reads.
struct FakeSource : Hub::Source {
  std::set<std::string> jobs;
  std::map<std::tuple<std::string, std::string, int>, OJson> items;
  int statusBuilt = 0;
  std::string ownId() override { return "self"; }
  std::optional<OJson> jobView(const std::string& job, const std::string&) override {
    if (!jobs.count(job)) return std::nullopt;
    OJson v;
    v["id"] = job;
    return v;
  }
  std::optional<OJson> item(const std::string& job, const std::string& node, int idx) override {
    auto it = items.find({job, node, idx});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  OJson peerViews() override { return OJson::array(); }
  OJson manualViews() override { return nullptr; }
  OJson selfStatus() override {
    ++statusBuilt;
    OJson s;
    s["id"] = "self";
    return s;
  }
};

std::vector<std::string> drain(Hub::Queue& q) {
  std::vector<std::string> out;
  while (auto m = q.tryPop()) out.push_back(**m);
  return out;
}

TEST(Hub, CoalescesMarksIntoOneMessageEachInFixedOrder) {
  FakeSource src;
  src.jobs = {"j1"};
  OJson item;
  item["phase"] = "queued";
  src.items[{"j1", "n", 0}] = item;
  src.items[{"j2", "n", 0}] = item;
  src.items[{"j3", "n", 1}] = item;
  Hub hub(src);
  auto q = hub.subscribe();
  hub.logs();
  hub.status();
  hub.peers();  // marked after the status, still sent first
  for (int i = 0; i < 100; ++i) hub.item("j2", "n", 0);
  hub.item("j3", "n", 1);
  hub.item("j1", "n", 0);  // its job travels whole
  hub.job("j1");
  hub.job("gone");          // a job the store does not hold: nothing
  hub.item("j9", "n", 0);   // nor an unknown item
  hub.flush();
  auto msgs = drain(*q);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], R"({"job":{"id":"j1"},"t":"job"})");
  EXPECT_EQ(msgs[1],
            R"({"items":[{"job":"j2","node":"n","idx":0,"item":{"phase":"queued"}},)"
            R"({"job":"j3","node":"n","idx":1,"item":{"phase":"queued"}}],"t":"items"})");
  EXPECT_EQ(msgs[2], R"({"manual":[],"peers":[],"t":"peers"})");
  EXPECT_EQ(msgs[3], R"({"status":{"id":"self"},"t":"status"})");
  EXPECT_EQ(msgs[4], R"({"t":"logs"})");
  hub.flush();
  EXPECT_TRUE(drain(*q).empty());
}

TEST(Hub, MarksWithoutSubscribersAreDroppedAndFullQueuesLoseTheirSubscription) {
  FakeSource src;
  Hub hub(src);
  hub.status();
  hub.flush();  // nobody listens: nothing is built, the mark is gone
  EXPECT_EQ(src.statusBuilt, 0);
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  hub.flush();
  EXPECT_EQ(slow->size(), 0u);

  for (int i = 0; i < 60; ++i) slow->tryPush(std::make_shared<const std::string>("old"));
  hub.peers();
  hub.status();
  hub.logs();
  hub.flush();  // three messages: the slow queue takes them (63)
  hub.peers();
  hub.status();
  hub.logs();
  hub.flush();  // one fits (64), then it is full: dropped and closed
  EXPECT_EQ(slow->size(), 64u);
  auto ctx = Context::background();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(slow->pop(ctx).has_value());
  EXPECT_FALSE(slow->pop(ctx).has_value());  // closed after the last one
  hub.unsubscribe(slow);                      // already dropped: nothing happens
  EXPECT_EQ(drain(*fast).size(), 6u);
}

// A reader with no thread of its own is called once the hub's lock is free, after
// each flush that gave it messages and after the flush that dropped it.
TEST(Hub, AReadersWakeFollowsEachDeliveryAndTheDrop) {
  FakeSource src;
  Hub hub(src);
  int wakes = 0;
  std::shared_ptr<Hub::Queue> q;
  q = hub.subscribe([&] {
    ++wakes;
    hub.logs();  // the hub's lock is free: this would deadlock under it
    EXPECT_TRUE(q->size() > 0 || q->closed());
  });
  hub.flush();  // nothing marked: nothing delivered
  EXPECT_EQ(wakes, 0);
  hub.status();
  hub.flush();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(drain(*q), std::vector<std::string>{R"({"status":{"id":"self"},"t":"status"})"});
  for (size_t i = 0; i < Hub::kQueueSize; ++i) q->tryPush(std::make_shared<const std::string>("old"));
  hub.peers();
  hub.flush();
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(q->closed());
  hub.peers();
  hub.flush();  // dropped: never woken again
  EXPECT_EQ(wakes, 2);
}

TEST(Hub, TheLoopSendsPeersAndStatusWithoutAnyMarkAndEndsWithItsContext) {
  FakeSource src;
  Hub hub(src);
  auto q = hub.subscribe();
  Context ctx = Context::background().child();
  std::thread loop([&] { hub.run(ctx); });
  // Nothing was marked, yet a listening page hears the peers and then the status,
  // again and again.
  auto wait = Context::background().withTimeout(60s);
  for (int round = 0; round < 2; ++round) {
    auto peers = q->pop(wait);
    auto status = q->pop(wait);
    ASSERT_TRUE(peers && status) << "round " << round;
    EXPECT_EQ(**peers, R"({"manual":[],"peers":[],"t":"peers"})");
    EXPECT_EQ(**status, R"({"status":{"id":"self"},"t":"status"})");
  }
  ctx.cancel();
  loop.join();
}

}  // namespace
}  // namespace cuebolt::node
