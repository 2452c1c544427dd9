// A node embedded in a worker for an agentless machine: its own loopback port, no
// run file, and it leaves the host's run file alone.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/core/node.h"

namespace cuebolt::test {
namespace {

TEST(Embedded, ListensOnASystemChosenLoopbackPortAndWritesNoRunFile) {
  TempDir dir;
  writeFileAtomic(dir / "run.json", R"({"boot":1,"id":"host","pid":1,"port":40404})");
  auto n = test::createNode(dir.path().string(), false, 0, true);
  n->start();
  ASSERT_GT(n->port(), 0);
  EXPECT_NE(n->port(), 40404);
  auto ping = get(n->port(), "/api/v1/ping").json();
  EXPECT_EQ(ping["id"], n->id());
  EXPECT_EQ(ping["port"], n->port());
  n->stop();
  EXPECT_EQ(readFile(dir / "run.json"), R"({"boot":1,"id":"host","pid":1,"port":40404})");
  EXPECT_EQ(readFile(dir / "logs" / "cuebolt.log").find("khởi động"), std::string::npos);  // no start line
}

}  // namespace
}  // namespace cuebolt::test
