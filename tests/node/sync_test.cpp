// The queue of item states for other nodes, and the merge of states they push.
#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "node/state/sync.h"

namespace cuebolt::test {
namespace {

using node::DirtyTable;
using node::EventMsg;
using node::ItemKey;

TEST(DirtyTable, AKeyMarkedAgainDuringAPushStaysForTheNextOne) {
  DirtyTable t;
  ItemKey k{"j", "me", 0};
  for (int i = 0; i < 3; ++i) t.mark({"p"}, k);  // three changes, one queued key
  auto b = t.batch("p", 400);
  ASSERT_EQ(b.size(), 1u);
  t.mark({"p"}, k);  // changed while the push is under way
  t.ack("p", b);
  EXPECT_EQ(t.queued("p"), 1u);
  t.ack("p", t.batch("p", 400));
  EXPECT_EQ(t.queued("p"), 0u);
  EXPECT_TRUE(t.pending().empty());  // the emptied entry is gone
}

TEST(DirtyTable, AThousandKeysLeaveInBatchesOfAtMost400) {
  DirtyTable t;
  for (int i = 0; i < 1000; ++i) t.mark({"p", "q"}, ItemKey{"j", "me", i});
  std::vector<size_t> sizes;
  while (t.queued("p") > 0) {
    auto b = t.batch("p", 400);
    sizes.push_back(b.size());
    t.ack("p", b);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{400, 400, 200}));
  EXPECT_EQ(t.queued("q"), 1000u);  // each peer has its own queue
  t.drop("q", ItemKey{"j", "me", 7});
  EXPECT_EQ(t.queued("q"), 999u);
  EXPECT_EQ(t.pending(), (std::vector<std::string>{"q"}));
}

EventMsg ev(const std::string& job, const std::string& node, int idx, const Item& it) {
  return EventMsg{job, node, idx, it};
}

TEST(SearchGate, OneSearchPerIdAPeriodAndNoMoreIdsThanItsCap) {
  node::SearchGate g(10s, 2);
  const auto t0 = Clock::now();
  EXPECT_TRUE(g.begin("a", t0));
  EXPECT_FALSE(g.begin("a", t0 + 9s));
  EXPECT_TRUE(g.begin("b", t0 + 1s));
  EXPECT_FALSE(g.begin("c", t0 + 2s));  // full: both remembered ids are recent
  EXPECT_TRUE(g.begin("a", t0 + 10s));
  EXPECT_TRUE(g.begin("c", t0 + 11s));  // b's search is old enough to be forgotten
  EXPECT_FALSE(g.begin("c", t0 + 12s));
  EXPECT_FALSE(g.begin("a", t0 + 12s));
}

TEST(ReceiveEvents, MergesOnlyTheSendersOwnNewerStatesAndShowsThem) {
  LocalNode ln;
  const std::string me = ln.id();
  addJob(*ln.n, makeJob("j", me, {"a", "b", me}, 2));
  ln->store().placeholder("j", "a", 1, "offline", "máy chưa kết nối — sẽ gửi khi online");
  ln->state().setSelf("j", 0, node::phase("downloading", ""));
  ln->hub().flush();  // that change is not what this test looks at
  auto q = ln->hub().subscribe();

  ln->state().receiveEvents("a", {
                             ev("j", "a", 0, state("downloading", 5)),
                             ev("j", "a", 0, state("verifying", 4)),  // older: kept out
                             ev("j", "a", 1, state("queued", 1)),      // replaces the placeholder
                             ev("j", "b", 0, state("error", 9)),       // not the sender's item
                             ev("j", me, 0, state("error", 99)),       // this node's own item
                             ev("gone", "a", 0, state("error", 1)),    // a job not held here
                             ev("j", "a", 7, state("error", 1)),       // outside the file list
                         });
  EXPECT_EQ(ln->store().getItem("j", "a", 0)->phase, "downloading");
  auto replaced = ln->store().getItem("j", "a", 1);
  EXPECT_EQ(replaced->phase, "queued");
  EXPECT_FALSE(replaced->ph);
  EXPECT_FALSE(ln->store().getItem("j", "b", 0));
  EXPECT_EQ(ln->store().getItem("j", me, 0)->phase, "downloading");

  ln->hub().flush();
  auto msg = q->tryPop();
  ASSERT_TRUE(msg);
  auto items = Json::parse(**msg)["items"];
  ASSERT_EQ(items.size(), 2u) << **msg;  // the two stored changes, nothing else
  for (const auto& i : items) EXPECT_EQ(i["node"], "a");
}

}  // namespace
}  // namespace cuebolt::test
