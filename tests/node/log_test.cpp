/*
 * Drives a Logger against temporary folders and checks that its outputs agree: the in-memory ring
 * read through since(), the file on disk, the stderr echo and the two hooks. Many checks take the
 * ring as the reference, rebuild the file text from it with logFileLine and compare that with the
 * bytes on disk. The rest pin down numbering, rotation by size, hook order and what still works
 * once there is no file to write.
 */
#include "node/common/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "harness/harness.h"

namespace cuebolt::node {
namespace {

namespace fs = std::filesystem;

using cuebolt::test::TempDir;

// Reads while the logger is still open, so the tests rely on an entry being in the file by the
// time the logging call returns.
std::string fileOf(const Logger& log, const std::string& name = "cuebolt.log") {
  return readFile(log.dir() / name);
}

// The file entries of a list of ring lines, as the file must hold them.
std::string entries(const std::vector<LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // The ring holds the level as text but logFileLine takes the enum; any text other than "warn"
    // or "error" counts as Info.
    LogLevel lv = l.level == "warn" ? LogLevel::Warn : l.level == "error" ? LogLevel::Error : LogLevel::Info;
    out += logFileLine(l.at, lv, l.msg);
  }
  return out;
}

TEST(LogTest, RingKeepsTheLast3000NumberedLines) {
  TempDir tmp;
  Logger log(tmp.path(), false);
  log.infof("first {}", 1);
  auto one = log.since(0, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].n, 1);
  EXPECT_EQ(one[0].msg, "first 1");
  EXPECT_EQ(one[0].level, "info");
  EXPECT_EQ(log.since(1, 0).size(), 0u);

  for (int i = 2; i <= 3001; ++i) log.infof("line {}", i);
  auto all = log.since(0, 0);
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.front().n, 2);
  EXPECT_EQ(all.back().n, 3001);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].n, all[i - 1].n + 1);

  // With a limit the newest lines win: 3001 - 800 + 1 = 2202 is the first one returned.
  auto newest = log.since(0, 800);
  ASSERT_EQ(newest.size(), 800u);
  EXPECT_EQ(newest.front().n, 2202);
  EXPECT_EQ(newest.back().n, 3001);
  // Only numbers above 2990 qualify, so 2991 to 3001 gives 11 lines, well under the limit.
  auto tail = log.since(2990, 800);
  ASSERT_EQ(tail.size(), 11u);
  EXPECT_EQ(tail.front().n, 2991);
  EXPECT_EQ(log.since(3001, 800).size(), 0u);

  // The file holds every line, the ring only the last 3000.
  std::string file = fileOf(log);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3001);
}

TEST(LogTest, FileLineForm) {
  // Copied into a string because the pointer from getenv may not survive the change of TZ below.
  // The expected texts hold only in UTC, and tzset makes the C library take up each change.
  std::optional<std::string> oldTZ;
  if (const char* tz = std::getenv("TZ")) oldTZ = tz;
  test::setEnv("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(logFileLine(1772701621042, LogLevel::Warn, "ổ đầy"), "2026-03-05 09:07:01.042 [warn] ổ đầy\n");
  EXPECT_EQ(logFileLine(0, LogLevel::Info, "a\nb"), "1970-01-01 00:00:00.000 [info] a\nb\n");
  EXPECT_EQ(logFileLine(999, LogLevel::Error, ""), "1970-01-01 00:00:00.999 [error] \n");
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restore and later
  // tests keep their time zone.
  if (oldTZ) test::setEnv("TZ", *oldTZ);
  else test::unsetEnv("TZ");
  ::tzset();
}

TEST(LogTest, EchoCopiesTheFileAndLineEndsStayInOneEntry) {
  TempDir tmp;
  Logger log(tmp.path(), true);
  testing::internal::CaptureStderr();
  log.infof("start {}", quote("Máy 1"));
  log.warnf("panic: {}\n{}", "boom", "stack");
  log.errorf("done");
  std::string echoed = testing::internal::GetCapturedStderr();

  auto lines = log.since(0, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, "warn");
  EXPECT_EQ(lines[1].msg, "panic: boom\nstack");
  EXPECT_EQ(lines[2].level, "error");
  std::string file = fileOf(log);
  EXPECT_EQ(file, entries(lines));
  // Three entries but four line ends, as the warning's message contains one itself.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);
  EXPECT_EQ(echoed, file);
  EXPECT_NE(file.find(" [info] start \"Máy 1\"\n"), std::string::npos);
}

TEST(LogTest, RotatesPastTheLimitKeepingThreeOlderFiles) {
  TempDir tmp;
  // Each entry is 32 bytes of time and level plus the message and its line end.
  fs::create_directories(tmp.path() / "logs");
  // Written before the logger opens, so its 60 bytes must be counted from the existing file.
  writeFileAtomic(tmp.path() / "logs" / "cuebolt.log", std::string(60, 'x'), 0644);
  {
    Logger log(tmp.path(), false, 100);
    log.infof("12345678");  // 60 + 40 = 100: not above the limit
    EXPECT_FALSE(fs::exists(log.dir() / "cuebolt.log.1"));
    log.infof("next");  // the size found at opening counts too
    // 60 + 40 + 36 = 136: the entry that crosses the limit is written first and the file is moved
    // aside after it, which leaves the current file empty.
    EXPECT_EQ(fileOf(log, "cuebolt.log.1").size(), 136u);
    EXPECT_EQ(fileOf(log), "");
    log.infof("after");
    EXPECT_NE(fileOf(log).find("[info] after\n"), std::string::npos);
  }

  TempDir tmp2;
  Logger log(tmp2.path(), false, 10);  // every line rotates
  for (int i = 1; i <= 5; ++i) log.infof("line {}", i);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(log.dir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cuebolt.log", "cuebolt.log.1", "cuebolt.log.2", "cuebolt.log.3"}));
  EXPECT_EQ(fileOf(log), "");
  EXPECT_NE(fileOf(log, "cuebolt.log.1").find("line 5\n"), std::string::npos);
  EXPECT_NE(fileOf(log, "cuebolt.log.2").find("line 4\n"), std::string::npos);
  EXPECT_NE(fileOf(log, "cuebolt.log.3").find("line 3\n"), std::string::npos);
}

TEST(LogTest, HooksRunOutsideTheLockAndMayLogAgain) {
  TempDir hostDir, embDir;
  Logger host(hostDir.path(), false);
  Logger emb(embDir.path(), false);
  std::atomic<int> hostNew{0};
  host.setOnNew([&] { ++hostNew; });
  emb.setForward([&](LogLevel lv, const std::string& msg) { host.add(lv, "[emb] " + msg); });
  bool again = false;
  emb.setOnNew([&] {
    // Stops the recursion: the line logged below calls this hook again, and that second call
    // returns here.
    if (std::exchange(again, true)) return;
    emb.infof("logged from the hook");
  });

  emb.warnf("slot {} busy", "L1C2");
  auto hostLines = host.since(0, 0);
  ASSERT_EQ(hostLines.size(), 2u);
  // The nested line reaches the host first because the new-line hook runs before the forward hook:
  // the outer warning is forwarded only after the hook's own line has gone all the way through.
  EXPECT_EQ(hostLines[0].level, "info");
  EXPECT_EQ(hostLines[0].msg, "[emb] logged from the hook");
  EXPECT_EQ(hostLines[1].level, "warn");
  EXPECT_EQ(hostLines[1].msg, "[emb] slot L1C2 busy");
  EXPECT_EQ(hostNew.load(), 2);
  EXPECT_EQ(emb.since(0, 0).size(), 2u);
}

TEST(LogTest, AfterCloseOrWithoutAFileLinesStillReachTheRingAndHooks) {
  TempDir tmp;
  Logger log(tmp.path(), false);
  int calls = 0;
  log.setOnNew([&] { ++calls; });
  log.infof("kept");
  log.close();
  log.infof("ring only");
  EXPECT_EQ(log.since(0, 0).size(), 2u);
  EXPECT_EQ(calls, 2);
  // Only the line logged before close() is in the file, though the ring holds both.
  EXPECT_EQ(fileOf(log), entries({log.since(0, 0).front()}));

  TempDir blocked;
  // A plain file takes the name of the log folder, so the folder can't be created; the constructor
  // must cope and the ring must still work.
  writeFileAtomic(blocked.path() / "logs", "not a folder", 0644);
  Logger noFile(blocked.path(), false);
  noFile.errorf("nowhere to write");
  EXPECT_EQ(noFile.since(0, 0).size(), 1u);
}

TEST(LogTest, ConcurrentLinesAreNumberedInFileOrder) {
  TempDir tmp;
  Logger log(tmp.path(), false);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log.infof("t{} i{}", t, i);
    });
  }
  // Destroying the jthreads joins them, so all 4 x 500 lines are in before the ring is read.
  threads.clear();
  auto lines = log.since(0, 0);
  ASSERT_EQ(lines.size(), 2000u);
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].n, static_cast<int64_t>(i + 1));
  // Equal text means that numbering and writing happen in one order; if they could interleave
  // between threads, two entries might be swapped in the file.
  EXPECT_EQ(fileOf(log), entries(lines));
}

}  // namespace
}  // namespace cuebolt::node
