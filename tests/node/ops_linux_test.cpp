// The operator's routes that hand work to the Linux desktop: the file pickers (a
// stand-in picker script the Linux dialogs run), the file manager (xdg-open, found
// on PATH) and the firewall (Linux has no rule for the node to add).
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"

namespace cuebolt::test {
namespace {

// A picker stand-in: prints what the script says and exits with its code.
fs::path writePicker(const TempDir& d, const std::string& name, const std::string& body) {
  auto p = d / name;
  writeFileAtomic(p, "#!/bin/sh\n" + body + "\n", 0755);
  return p;
}

TEST(Ops, PickersAnswerTheChosenPathsNullWhenCancelledAnd500WhenMissing) {
  TempDir d, tools;
  auto picker = writePicker(tools, "pick", "case \"$*\" in *--directory*) exit 1;; esac\necho /media/a.mov\necho /media/b.mov");
  NodeProcess node({.dir = d.path(), .port = freePort(), .env = {{"BOLTCUE_TEST_PICKER", picker.string()}}});
  auto files = pagePost(node.port(), "/ui/pick", R"({"mode":"files"})");
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(files.json()["paths"], Json::parse(R"(["/media/a.mov","/media/b.mov"])"));
  auto folder = pagePost(node.port(), "/ui/pick", R"({"mode":"folder"})");
  EXPECT_EQ(folder.body, "{\"paths\":null}\n");
  auto badBody = pagePost(node.port(), "/ui/pick", "not json");
  EXPECT_EQ(badBody.status, 200);  // counts as an empty mode: files

  TempDir d2;
  NodeProcess none({.dir = d2.path(), .port = freePort(), .env = {{"BOLTCUE_TEST_PICKER", "/nonexistent/picker"}}});
  auto missing = pagePost(none.port(), "/ui/pick", "{}");
  EXPECT_EQ(missing.status, 500);
  EXPECT_FALSE(missing.json()["error"].get<std::string>().empty());
  EXPECT_EQ(pagePost(none.port(), "/ui/reveal", "{}").json()["error"], "thiếu đường dẫn");
}

TEST(Ops, APickWhosePageGoesAwayKillsTheDialog) {
  TempDir d, tools;
  auto pidFile = tools / "pid";
  auto picker = writePicker(tools, "pick", "echo $$ > " + pidFile.string() + ".tmp && mv " + pidFile.string() +
                                               ".tmp " + pidFile.string() + "\nexec sleep 600");
  NodeProcess node({.dir = d.path(), .port = freePort(), .env = {{"BOLTCUE_TEST_PICKER", picker.string()}}});
  const std::string body = R"({"mode":"folder"})";
  RawClient page(node.port(), "POST /ui/pick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) +
                                  "\r\nX-Cbt-UI: 1\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  pid_t pid = std::stoi(readFile(pidFile));
  ASSERT_EQ(::kill(pid, 0), 0);
  page.close();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the dialog still runs";
}

TEST(Ops, RevealAndOpenLogsHandTheirFolderToTheDesktop) {
  // Only a stand-in xdg-open on the path: no file manager service to ask first.
  TempDir d, tools, media;
  auto seen = tools / "seen";
  writePicker(tools, "xdg-open", "echo \"$1\" >> '" + seen.string() + "'");
  NodeProcess node({.dir = d.path(), .port = freePort(), .env = {{"PATH", tools.path().string()}}});
  auto reveal = pagePost(node.port(), "/ui/reveal", Json{{"path", media.path().string()}}.dump());
  EXPECT_EQ(reveal.body, "{\"ok\":true}\n");
  EXPECT_EQ(pagePost(node.port(), "/ui/openlogs", "").body, "{\"ok\":true}\n");
  // The two stand-ins run on their own, in either order.
  std::set<std::string> want = {media.path().string(), (d / "logs").string()}, got;
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        if (!fs::exists(seen, ec)) return false;
        got.clear();
        for (auto& line : split(readFile(seen), '\n'))
          if (!line.empty()) got.insert(line);
        return got == want;
      },
      20s))
      << join(std::vector<std::string>(got.begin(), got.end()), ",");
}

TEST(Ops, RevealOpensOnlyFolders) {
  TempDir d, tools, media;
  auto seen = tools / "seen";
  writePicker(tools, "xdg-open", "echo \"$1\" >> '" + seen.string() + "'");
  writeFileAtomic(media / "notes.txt", "not to be opened", 0644);
  NodeProcess node({.dir = d.path(), .port = freePort(), .env = {{"PATH", tools.path().string()}}});

  // A path under a file: its folder is what opens, never the file.
  auto below = pagePost(node.port(), "/ui/reveal", Json{{"path", (media / "notes.txt" / "x").string()}}.dump());
  EXPECT_EQ(below.body, "{\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] { return fs::exists(seen) && readFile(seen) == media.path().string() + "\n"; }, 20s))
      << (fs::exists(seen) ? readFile(seen) : "");

  auto nul = pagePost(node.port(), "/ui/reveal",
                      "{\"path\":\"" + (media / "notes.txt").string() + "\\u0000/x\"}");
  EXPECT_EQ(nul.status, 400) << nul.body;
  EXPECT_EQ(nul.json()["error"], "đường dẫn có ký tự điều khiển");
}

TEST(Ops, RevealAndOpenLogsSayWhyNoFileManagerOpened) {
  TempDir d, noTools;
  NodeProcess node({.dir = d.path(), .port = freePort(), .env = {{"PATH", noTools.path().string()}}});
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/ui/reveal", R"({"path":"/tmp"})"}, {"/ui/openlogs", ""}}) {
    auto r = pagePost(node.port(), route, body);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("không mở được trình quản lý file: ", 0), 0u) << r.body;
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
