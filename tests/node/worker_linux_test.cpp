// The Linux program's own files and process: the POSIX permission bits of what it
// writes, the system it names in its ping, and its stop on SIGINT from a console.
#include <gtest/gtest.h>

#include <csignal>

#include "base/files.h"
#include "harness/harness.h"

namespace cuebolt::test {
namespace {

TEST(Worker, WritesItsFilesAnswersThePingAndStopsCleanly) {
  TempDir top;
  const fs::path d = top / "new" / "Cuebolt";  // made by the program, parents too
  int want = freePort();
  NodeProcess node({.dir = d, .port = want});
  want = node.requestedPort();
  EXPECT_EQ(node.port(), want);

  auto run = Json::parse(readFile(d / "run.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : run.items()) keys.push_back(k);
  EXPECT_EQ(readFile(d / "run.json").find('\n'), std::string::npos);  // compact
  EXPECT_EQ(keys, (std::vector<std::string>{"boot", "id", "pid", "port"}));
  EXPECT_EQ(run["pid"].get<int>(), node.pid());

  auto cfg = Json::parse(readFile(d / "config.json"));
  EXPECT_EQ(cfg["httpPort"], want);  // the override is saved
  EXPECT_EQ(cfg["nodeId"].get<std::string>().size(), 16u);
  EXPECT_EQ(fs::status(d / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& folder : {d, d.parent_path()})  // it holds the session key
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  auto ping = get(want, "/api/v1/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ping.headers.get("Cache-Control"), "no-store");
  auto a = ping.json();
  EXPECT_EQ(a["app"], "cuebolt");
  EXPECT_EQ(a["t"], "");
  EXPECT_EQ(a["id"], cfg["nodeId"]);
  EXPECT_EQ(a["ver"], "1.7.0");
  EXPECT_EQ(a["os"], "Linux");
  EXPECT_EQ(a["port"], want);
  EXPECT_EQ(get(want, "/api/v1/hello").json()["id"], cfg["nodeId"]);

  std::string log = readFile(d / "logs" / "cuebolt.log");
  EXPECT_NE(log.find("[info] Cuebolt 1.7.0 khởi động — máy "), std::string::npos) << log;

  EXPECT_EQ(node.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(d / "run.json"));
  EXPECT_FALSE(fs::exists(d / "worker.stopped"));  // headless writes no marker
  EXPECT_NE(readFile(d / "logs" / "cuebolt.log").find("Cuebolt đã dừng"), std::string::npos);
}

}  // namespace
}  // namespace cuebolt::test
