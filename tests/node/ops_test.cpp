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

}  // namespace
}  // namespace cuebolt::test
