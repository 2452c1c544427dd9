// The operator's routes that reach the node's own process.
#include <gtest/gtest.h>

#include "harness/harness.h"

namespace cuebolt::test {
namespace {

TEST(Ops, QuitAndRestartAnswerFirstThenEndTheWorkerWithTheirCode) {
  struct Case {
    std::string route;
    int code;
  } cases[] = {{"/ui/quit", 0}, {"/ui/restart", 3}};
  for (auto& c : cases) {
    TempDir d;
    NodeProcess node({.dir = d.path(), .port = freePort()});
    auto r = pagePost(node.port(), c.route, "");
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(node.wait(20s), c.code) << c.route;
    EXPECT_FALSE(fs::exists(d / "run.json"));
  }
}

TEST(Ops, StatsAndFirewall) {
  TempDir d;
  NodeProcess node({.dir = d.path(), .port = freePort()});
  auto s = get(node.port(), "/ui/stats").json();
  EXPECT_GT(s["goroutines"].get<int>(), 1);
  EXPECT_GT(s["heapMB"].get<double>(), 0.0);
  EXPECT_EQ(s["busy"], 0);
  EXPECT_TRUE(s["res"].contains("online"));
  auto fw = pagePost(node.port(), "/ui/firewall", "");
  EXPECT_EQ(fw.status, 500);  // no firewall rule to add on this system: said plainly
  EXPECT_FALSE(fw.json()["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace cuebolt::test
