// Child processes on Windows, with the test program itself as the child
// (win_child.h), so that the arguments are read back by Windows' own parser.
#include <windows.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "win_child.h"

namespace cuebolt::sys {
namespace {

using testing::ChildMode;

TEST(WindowsSpawn, ArgumentsReachTheChildUnchanged) {
  ChildMode mode("args");
  std::vector<std::string> args{exe(), "plain", "", "a b", "a\"b", "C:\\Program Files\\x\\", "a\\\\\"b",
                                "\\\\host\\share", "Đêm diễn.mov", "tab\there", "end\\"};
  Output res = runOutput(Context::background(), args);
  EXPECT_TRUE(res.status.success()) << describe(res.status);
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(res.out, want);
}

TEST(WindowsSpawn, ExitCodesStreamsAndMissingPrograms) {
  {
    ChildMode mode("exit:3");
    SpawnOptions opt{.args = {exe()}, .window = Window::Hidden};
    ExitStatus st = spawn(opt).wait();
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(describe(st), "exit status 3");
  }
  {
    ChildMode mode("exit:3221225477");  // 0xC0000005, as an access violation ends a program
    ExitStatus st = runHidden({exe()});
    EXPECT_FALSE(st.success());
    EXPECT_EQ(describe(st), "exit status 0xC0000005");
  }
  {
    ChildMode mode("streams");
    Output res = runOutput(Context::background(), {exe()}, 100);
    EXPECT_EQ(res.out, "to out\n");
    EXPECT_EQ(res.err, "to err\n");
    Output quiet = runOutput(Context::background(), {exe()});
    EXPECT_EQ(quiet.err, "");
  }
  EXPECT_THROW(spawn({.args = {"C:\\no\\such\\program.exe"}}), Error);
  EXPECT_THROW(spawn({.args = {"no-such-program-anywhere"}}), Error);
  EXPECT_EQ(findExecutable("no-such-program-anywhere"), "");
  EXPECT_FALSE(findExecutable("cmd").empty());
}

TEST(WindowsSpawn, OutputAppendsToALogFile) {
  std::string log = utf8FromPath(std::filesystem::temp_directory_path() / "cbt-sys-append.log");
  DeleteFileW(utf8ToUtf16(log).c_str());
  {
    std::ofstream(std::filesystem::path(utf8ToUtf16(log)), std::ios::binary) << "first\n";
    Fd f = openAppend(log);
    ASSERT_TRUE(f);
    ChildMode mode("streams");
    ExitStatus st = spawn({.args = {exe()}, .out = Redirect::to(f.get()), .err = Redirect::to(f.get())}).wait();
    EXPECT_TRUE(st.success());
  }
  std::ifstream in(std::filesystem::path(utf8ToUtf16(log)), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Appended after what was there, never over it.
  EXPECT_EQ(text.str(), "first\nto out\nto err\n");
  in.close();
  DeleteFileW(utf8ToUtf16(log).c_str());
}

TEST(WindowsSpawn, ReadLineAndKillOnTheContextsEnd) {
  ChildMode mode("ready");
  Child child = spawn({.args = {exe()}, .out = Redirect::pipe(), .window = Window::Hidden});
  Fd out = child.takeStdout();
  LineRead first = readLine(out.get(), std::chrono::seconds(20));
  EXPECT_EQ(first.kind, LineRead::Kind::Line);
  EXPECT_EQ(first.text, "ready");
  EXPECT_EQ(readLine(out.get(), std::chrono::milliseconds(200)).kind, LineRead::Kind::Timeout);
  EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(50)).has_value());
  // A program with no window cannot be asked to stop: its caller must kill it.
  EXPECT_FALSE(child.signal(SIGTERM));

  auto start = Clock::now();
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(300));
  EXPECT_THROW(child.wait(ctx), Error);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // Killed: its output ends.
  EXPECT_EQ(readLine(out.get(), std::chrono::seconds(5)).kind, LineRead::Kind::Eof);
  EXPECT_FALSE(child.wait().success());
}

TEST(WindowsSpawn, KillingAGroupEndsWhatItStarted) {
  ChildMode mode("parent");
  Child child = spawn({.args = {exe()}, .out = Redirect::pipe(), .grouping = Grouping::NewGroup});
  Fd out = child.takeStdout();
  LineRead first = readLine(out.get(), std::chrono::seconds(20));
  ASSERT_EQ(first.text, "ready");  // from the grandchild
  child.kill();
  child.wait();
  // The grandchild held the pipe open too: its end shows that it was killed.
  EXPECT_EQ(readLine(out.get(), std::chrono::seconds(10)).kind, LineRead::Kind::Eof);
}

TEST(WindowsSpawn, RunOutputKillsTheProgramWhenTheContextEnds) {
  ChildMode mode("ready");
  auto start = Clock::now();
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(500));
  EXPECT_THROW(runOutput(ctx, {exe()}), Error);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The context's end ends the wait even when the output's pipe stays open after the
// kill: here this test holds a copy of its writing end, lent by the program; under
// Wine a program killed before it has fully started holds it the same way, forever.
TEST(WindowsSpawn, RunOutputEndsWithTheContextThoughItsOutputStaysOpen) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("cbt-lent-" + std::to_string(GetCurrentProcessId()));
  ChildMode mode("lend:" + std::to_string(GetCurrentProcessId()) + ":" + utf8FromPath(file));
  CancelScope scope(Context::background());
  std::atomic<bool> returned = false;
  HANDLE lent = nullptr;
  Clock::time_point cancelled{};
  // Cancels once the handle is here, and lets go of it when runOutput has returned
  // (or after half a minute, so that a wait that never ends still ends).
  std::thread lender([&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (; Clock::now() < until && !lent; Sleep(20)) {
      std::ifstream in(file, std::ios::binary);
      uintptr_t value = 0;
      if (in >> value) lent = reinterpret_cast<HANDLE>(value);
    }
    cancelled = Clock::now();
    scope.cancel();
    while (Clock::now() < until && !returned) Sleep(20);
    if (lent) CloseHandle(lent);
  });
  EXPECT_THROW(runOutput(scope.ctx(), {exe()}), Error);
  const auto returnedAt = Clock::now();
  returned = true;
  lender.join();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  ASSERT_NE(lent, nullptr) << "the program never lent its handle";
  EXPECT_LT(returnedAt - cancelled, std::chrono::seconds(5));
}

// A program killed while it waits for a helper's answer leaves no helper behind:
// the helper would otherwise run on with nobody to read it (and hold what it holds,
// here a file shared with nobody).
TEST(WindowsSpawn, AHelperEndsWithTheProgramThatWaitsForIt) {
  const std::string file = utf8FromPath(std::filesystem::temp_directory_path() /
                                        ("cbt-held-" + std::to_string(GetCurrentProcessId())));
  auto held = [&] {
    HANDLE h = CreateFileW(utf8ToUtf16(file).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
  };
  auto within = [](Clock::duration limit, const std::function<bool()>& pred) {
    for (auto until = Clock::now() + limit; Clock::now() < until; Sleep(20))
      if (pred()) return true;
    return pred();
  };
  ChildMode mode("asker:" + file);
  Child asker = spawn({.args = {exe()}, .grouping = Grouping::Same});  // no job of the test's to end the helper
  ASSERT_TRUE(within(std::chrono::seconds(20), held)) << "the helper never held the file";
  asker.kill();
  asker.wait();
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !held(); })) << "the helper outlived its asker";
  DeleteFileW(utf8ToUtf16(file).c_str());
}

}  // namespace
}  // namespace cuebolt::sys
