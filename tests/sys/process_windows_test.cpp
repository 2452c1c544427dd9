// Child processes on Windows. The test program itself serves as the child: started
// with CUEBOLT_SYS_CHILD set, it does what the variable says instead of running the
// tests, so the arguments are read back by Windows' own parser.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "sys/winproc.h"

namespace cuebolt::sys {
namespace {

void writeOut(DWORD stream, std::string_view text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// The child's part: "args" writes its arguments one per line; "exit:N" ends with N;
// "streams" writes to both streams; "ready" writes a line, then waits a minute;
// "parent" starts a "ready" child of its own and waits.
const int kChildMode = [] {
  std::string mode = envVar("CUEBOLT_SYS_CHILD");
  if (mode.empty()) return 0;
  if (mode == "args") {
    static LazyProc<LPWSTR* WINAPI(LPCWSTR, int*)> commandLineToArgv{"shell32.dll", "CommandLineToArgvW"};
    int argc = 0;
    LPWSTR* argv = commandLineToArgv.get()(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) writeOut(STD_OUTPUT_HANDLE, utf16ToUtf8(argv[i]) + "\n");
    ExitProcess(0);
  }
  if (mode.rfind("exit:", 0) == 0) ExitProcess(static_cast<UINT>(std::stoul(mode.substr(5))));
  if (mode == "streams") {
    writeOut(STD_OUTPUT_HANDLE, "to out\n");
    writeOut(STD_ERROR_HANDLE, "to err\n");
    ExitProcess(0);
  }
  if (mode == "parent") {
    // Starts a "ready" child on the same output, then waits.
    SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", L"ready");
    spawn({.args = {exe()}, .out = Redirect::inherit(), .grouping = Grouping::Same}).release();
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode == "ready") {
    writeOut(STD_OUTPUT_HANDLE, "ready\n");
    Sleep(60000);
    ExitProcess(0);
  }
  ExitProcess(70);
}();

// Sets the child's mode for the children started in this scope.
class ChildMode {
 public:
  explicit ChildMode(const std::string& mode) {
    SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", utf8ToUtf16(mode).c_str());
  }
  ~ChildMode() { SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", nullptr); }
};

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

}  // namespace
}  // namespace cuebolt::sys
