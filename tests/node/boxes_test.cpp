// The drop boxes through the page routes.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"

namespace cuebolt::test {
namespace {

// Drives a running node over HTTP through the lock and tick routes of its two boxes, then reads
// the outcome back from the config and log routes. The requests build on each other: ticks taken
// off midway are what the closing request must restore, for one box alone.
TEST(Boxes, LockTicksAndRefusals) {
  TempDir d;
  NodeProcess node({.dir = d.path(), .port = freePort()});
  int port = node.port();
  std::string self = Json::parse(readFile(d / "config.json"))["nodeId"];

  auto lock = pagePost(port, "/ui/boxlock", R"({"box":"drop","locked":true})");
  EXPECT_EQ(lock.body, "{\"lockCopy\":false,\"lockDrop\":true,\"ok\":true}\n");
  EXPECT_EQ(pagePost(port, "/ui/boxlock", R"({"box":"drop","locked":true})").json()["lockDrop"], true);
  auto logs = get(port, "/ui/logs").body;
  EXPECT_EQ(logs.find("khoá ô “Thả vào Resolume”"), logs.rfind("khoá ô “Thả vào Resolume”"));  // logged once

  // Refused in turn: a box name in the wrong case, a request with neither id nor all, and a body
  // that is not JSON.
  struct Case {
    std::string body;
    int status;
  } bad[] = {{R"({"box":"Drop","locked":true})", 400}, {R"({"box":"copy","on":true})", 400}, {"nope", 400}};
  for (auto& c : bad) EXPECT_EQ(pagePost(port, "/ui/sendto", c.body).status, c.status) << c.body;
  EXPECT_EQ(pagePost(port, "/ui/boxlock", R"({"box":"Drop","locked":true})").status, 400);

  pagePost(port, "/ui/sendto", R"({"box":"drop","id":"aaaa","on":false})");
  // Repeated so that the check on excluded proves a duplicate adds no second entry.
  pagePost(port, "/ui/sendto", R"({"box":"drop","id":"aaaa","on":false})");
  // The node's own id sets selfOff for the drop box, but is listed in copyExcluded for the copy
  // box.
  pagePost(port, "/ui/sendto", Json{{"box", "drop"}, {"id", self}, {"on", false}}.dump());
  pagePost(port, "/ui/sendto", Json{{"box", "copy"}, {"id", self}, {"on", false}}.dump());
  auto cfg = get(port, "/ui/config").json();
  EXPECT_EQ(cfg["excluded"], Json::parse(R"(["aaaa"])"));
  EXPECT_EQ(cfg["selfOff"], true);
  EXPECT_EQ(cfg["copyExcluded"], Json::array({self}));

  pagePost(port, "/ui/sendto", R"({"box":"drop","all":true})");
  cfg = get(port, "/ui/config").json();
  // A cleared list may be absent, null or empty.
  EXPECT_TRUE(cfg["excluded"].is_null() || cfg["excluded"].empty());
  EXPECT_FALSE(cfg.value("selfOff", false));
  EXPECT_EQ(cfg["copyExcluded"], Json::array({self}));  // the copy box keeps its own ticks
}

}  // namespace
}  // namespace cuebolt::test
