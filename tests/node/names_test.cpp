// Machine names and song titles, changed through a running node's routes.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "node/common/config.h"

namespace cuebolt::test {
namespace {

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = node::loadConfig(dir.path());
      store->update([](node::Config& c) {
        c.group = "Crew";
        c.nodeName = "Máy chiếu";
      });
    }
    proc = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
    port = proc->port();
  }

  Reply peerPost(const std::string& target, const std::string& body, const std::string& group = "Crew") {
    Call c;
    c.method = "POST";
    c.target = target;
    c.body = body;
    c.headers = {{"X-Cbt-Group", group}, {"X-Cbt-From", "feedfacecafebeef"}};
    return request(port, c);
  }

  Json stored() { return Json::parse(readFile(dir / "config.json")); }

  // Log lines that contain text.
  int logLines(const std::string& text) {
    int found = 0;
    Json logs = get(port, "/ui/logs").json();
    for (const auto& l : logs["lines"])
      if (l.dump().find(text) != std::string::npos) ++found;
    return found;
  }

  TempDir dir;
  std::unique_ptr<NodeProcess> proc;
  int port = 0;
};

TEST_F(NamesTest, APeerRenamesThisNode) {
  auto other = peerPost("/api/v1/rename", R"({"name":"Máy lạ"})", "Other");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(stored()["nodeName"], "Máy chiếu");

  struct Case {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"name":"   "})", 400, "tên máy không được để trống"},
      {R"({"name":""})", 400, "tên máy không được để trống"},
      {R"({"name":7})", 400, "sai định dạng"},
      {"{", 400, "sai định dạng"},
      {R"({"name":"Máy\u0000chiếu"})", 400, "tên có ký tự điều khiển"},
      {R"({"name":"Máy\nchiếu"})", 400, "tên có ký tự điều khiển"},
  };
  for (const auto& c : bad) {
    auto r = peerPost("/api/v1/rename", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.body;
  }
  EXPECT_EQ(stored()["nodeName"], "Máy chiếu");

  // The node's id in the body does not matter: the peer route renames this node.
  auto ok = peerPost("/api/v1/rename", R"({"node":"someone-else","name":"  Sân khấu chính  "})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), Json({{"ok", true}}));
  EXPECT_EQ(stored()["nodeName"], "Sân khấu chính");
  EXPECT_EQ(get(port, "/ui/whoami").json()["name"], "Sân khấu chính");
  EXPECT_EQ(get(port, "/api/v1/ping").json()["name"], "Sân khấu chính");
  EXPECT_EQ(logLines("đổi tên máy: Máy chiếu → Sân khấu chính"), 1);

  // The same name again: accepted, but nothing to log.
  ASSERT_EQ(peerPost("/api/v1/rename", R"({"name":"Sân khấu chính"})").status, 200);
  EXPECT_EQ(logLines("đổi tên máy"), 1);

  // The store cuts a long name to 40 characters.
  std::string longName;
  for (int i = 0; i < 45; ++i) longName += "ă";
  ASSERT_EQ(peerPost("/api/v1/rename", R"({"name":")" + longName + R"("})").status, 200);
  EXPECT_EQ(stored()["nodeName"].get<std::string>().size(), 40u * 2);

  // A right-to-left mark is part of a name as typed (pages set outside names apart
  // when they show them): kept whole, never cut at the mark.
  const std::string marked = "Sân\u200f khấu B";
  ASSERT_EQ(peerPost("/api/v1/rename", R"({"name":")" + marked + R"("})").status, 200);
  EXPECT_EQ(stored()["nodeName"], "Sân\u200f khấu B");
  EXPECT_EQ(get(port, "/ui/whoami").json()["name"], "Sân\u200f khấu B");
  EXPECT_EQ(node::loadConfig(dir.path())->get().nodeName, "Sân\u200f khấu B");
}

TEST_F(NamesTest, APeerSetsAndClearsSongTitles) {
  auto bad = peerPost("/api/v1/songname", R"({"song":"12345","name":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "số bài không hợp lệ");
  EXPECT_EQ(peerPost("/api/v1/songname", R"({"song":"7","name":"x"})", "Other").status, 403);
  EXPECT_TRUE(stored()["songNames"].is_null());

  ASSERT_EQ(peerPost("/api/v1/songname", R"({"song":" 007 ","name":"  Mở màn "})").status, 200);
  ASSERT_EQ(peerPost("/api/v1/songname", R"({"song":"12","name":"Kết"})").status, 200);
  EXPECT_EQ(stored()["songNames"], Json({{"7", "Mở màn"}, {"12", "Kết"}}));
  // A blank title goes back to the automatic one.
  ASSERT_EQ(peerPost("/api/v1/songname", R"({"song":"7","name":"   "})").status, 200);
  EXPECT_EQ(stored()["songNames"], Json({{"12", "Kết"}}));
}

}  // namespace
}  // namespace cuebolt::test
