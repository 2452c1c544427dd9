// Settings through the page: what a page may change, what it may not, and the
// change taking effect at once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/peers/peers.h"
#include "transfer/limiter.h"

namespace cuebolt::test {
namespace {

TEST(ConfigRoute, PageChangesOnlyWhatItMayAndKeepsTheRest) {
  TempDir d;
  NodeProcess node({.dir = d.path(), .port = freePort()});
  int port = node.port();
  auto before = Json::parse(readFile(d / "config.json"));
  ASSERT_EQ(pagePost(port, "/ui/config", R"({"songNames":{"12":"Mưa","30":"Intro"}})").status, 200);

  auto r = pagePost(port, "/ui/config",
                    R"({"nodeId":"ffffffffffffffff","nodeName":"Máy chiếu","sessionKey":"x","adminPass":"y",)"
                    R"("links":{"a":"b"},"songNames":{"30":"Outro"},"speedLimitMBps":50})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto pub = r.json();
  EXPECT_EQ(pub["nodeName"], "Máy chiếu");
  EXPECT_EQ(pub["sessionKey"], "");
  EXPECT_EQ(pub["hasAdminPass"], false);
  auto stored = Json::parse(readFile(d / "config.json"));
  EXPECT_EQ(stored["nodeId"], before["nodeId"]);
  EXPECT_EQ(stored["sessionKey"], before["sessionKey"]);
  EXPECT_EQ(stored["adminPass"], before["adminPass"]);
  EXPECT_FALSE(stored.contains("links"));
  EXPECT_EQ(stored["songNames"], Json::parse(R"({"12":"Mưa","30":"Outro"})"));  // merged, not replaced
  EXPECT_EQ(stored["speedLimitMBps"], 50);
  EXPECT_EQ(get(port, "/api/v1/ping").json()["name"], "Máy chiếu");  // in effect at once

  auto logs = get(port, "/ui/logs").body;
  EXPECT_NE(logs.find("đã lưu cài đặt"), std::string::npos);

  // A media folder that cannot be made changes nothing at all.
  writeFileAtomic(d / "plainfile", "x");
  auto bad = pagePost(port, "/ui/config",
                      Json{{"nodeName", "Khác"}, {"mediaRoot", (d / "plainfile" / "sub").string()}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("không dùng được thư mục media: ", 0), 0u);
  EXPECT_EQ(get(port, "/ui/config").json()["nodeName"], "Máy chiếu");

  auto wrong = pagePost(port, "/ui/config", R"({"httpPort":"abc"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error"].get<std::string>().rfind("sai định dạng: ", 0), 0u);
  EXPECT_EQ(pagePost(port, "/ui/config", "[1,2").status, 400);
  // Text that is not JSON is named as such, in the node's words, and never quoted back.
  for (const std::string body : {R"({"nodeName":"secret-body)", "secret-body"}) {
    auto notJSON = pagePost(port, "/ui/config", body);
    EXPECT_EQ(notJSON.status, 400) << body;
    const std::string text = notJSON.json()["error"];
    EXPECT_EQ(text.find("secret-body"), std::string::npos) << text;
    EXPECT_EQ(text, "sai định dạng: không phải JSON");
  }
  EXPECT_EQ(pagePost(port, "/ui/config", "[1]").json()["error"], "sai định dạng: cần một đối tượng JSON");
}

TEST(ConfigRoute, ASavedChangeReachesTheRunningServicesSanitized) {
  test::setEnv("BOLTCUE_QUIET", "1");
  TempDir d;
  auto n = test::createNode(d.path().string(), false, freePort(), false);
  n->start();
  const fs::path media = d / "new" / "media";
  auto r = pagePost(n->port(), "/ui/config",
                    Json{{"speedLimitMBps", 7}, {"mediaRoot", media.string()}, {"manualPeers", {"127.0.0.1:9"}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(n->limiter().rate(), 7.0 * 1048576);  // the one limiter every transfer waits on
  EXPECT_TRUE(fs::is_directory(media));
  auto manual = n->peers().list(false);
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0].addr, "127.0.0.1:9");

  // Sanitized before it takes effect: a negative limit is no limit.
  r = pagePost(n->port(), "/ui/config", R"({"speedLimitMBps":-3,"manualPeers":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["speedLimitMBps"], 0);
  EXPECT_EQ(n->limiter().rate(), 0.0);
  EXPECT_TRUE(n->peers().list(false).empty());
  n->stop();
}

// Song names and passwords change through their own routes while the page saves
// settings; a save must not write back what it read before them.
TEST(ConfigRoute, ASaveKeepsChangesMadeWhileItRuns) {
  test::setEnv("BOLTCUE_QUIET", "1");
  TempDir d;
  auto n = test::createNode(d.path().string(), false, freePort(), false);
  n->start();
  constexpr int kChanges = 60;
  std::jthread saver([&] {
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(pagePost(n->port(), "/ui/config", Json{{"nodeName", "Máy " + std::to_string(i)}}.dump()).status, 200);
  });
  for (int i = 0; i < kChanges; ++i)
    n->cfg().update([i](node::Config& c) {
      if (!c.songNames) c.songNames.emplace();
      (*c.songNames)[std::to_string(i + 1)] = "Bài " + std::to_string(i);
    });
  n->cfg().update([](node::Config& c) { c.adminPass = "a record"; });
  saver.join();
  EXPECT_EQ(pagePost(n->port(), "/ui/config", R"({"nodeName":"Máy cuối"})").status, 200);
  auto c = n->cfg().get();
  EXPECT_EQ(c.nodeName, "Máy cuối");
  EXPECT_EQ(c.adminPass, "a record");
  ASSERT_TRUE(c.songNames);
  EXPECT_EQ(c.songNames->size(), static_cast<size_t>(kChanges));
  n->stop();
}

// A body that is not JSON is refused with a short text of our own, never with the
// parser's message and the bytes it read.
TEST(ConfigRoute, AMalformedBodyIsRefusedWithoutEchoingIt) {
  TempDir d;
  NodeProcess node({.dir = d.path(), .port = freePort()});
  for (const char* body : {R"({"nodeName":"SECRET-MARKER)", R"({"nodeName": SECRET-MARKER})", "SECRET-MARKER"}) {
    auto r = pagePost(node.port(), "/ui/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["error"], "sai định dạng: không phải JSON") << body;
    EXPECT_EQ(r.body.find("SECRET-MARKER"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace cuebolt::test
