// The Windows program's roles as real processes. The program has no console, so no
// signal reaches the supervisor: it stops with its worker when the page quits.
#include <windows.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/files.h"
#include "harness/harness.h"
#include "service_rig.h"
#include "sys/sys_test_util.h"
#include "sys/wide.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using namespace rig;
using test::eventually;

TEST(Service, GuardsItsPortRevivesAKilledWorkerAndStopsWithIt) {
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d, other;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());

  // A second supervisor of the same base port leaves at once without a word.
  auto second = test::runProgram({test::programPath(), "--service", "--dir", other.path().string(), "--port",
                                  std::to_string(svc.base)},
                                 {{"BOLTCUE_QUIET", "1"}});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(supervisorLog(other.path()), "");

  int first = runPid(d.path());
  ASSERT_TRUE(test::killProcess(first));
  EXPECT_TRUE(eventually([&] { return workerUpAtRunPort(d.path(), first); }, 30s)) << supervisorLog(d.path());
  EXPECT_NE(supervisorLog(d.path()).find(
                fmt::format("worker dừng bất thường (mã {}) — chạy lại sau 1s", test::killedCode())),
            std::string::npos)
      << supervisorLog(d.path());

  int worker = runPid(d.path());
  EXPECT_EQ(test::pagePost(app::runPort(d.path().string()), "/ui/quit", "").status, 200);
  auto st = svc.proc.waitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(fs::exists(d / "worker.stopped"));  // the worker stopped cleanly first
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(worker); }, 10s));
}

// The process's hidden window of its stop watch, or null. Not just any top-level
// window of it: Windows and Wine give a program windows of their own (its input
// method's), which a broadcast reaches too but a message sent to one alone does not
// pass on.
HWND windowOf(int pid) {
  struct Find {
    DWORD pid;
    HWND found = nullptr;
  } find{static_cast<DWORD>(pid)};
  EnumWindows(
      [](HWND h, LPARAM arg) -> BOOL {
        auto* f = reinterpret_cast<Find*>(arg);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (owner != f->pid || std::wstring_view(cls) != L"CueboltStopWatch") return TRUE;
        f->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// The system's taskkill, which without /f asks a process to close.
std::string taskkillPath() {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return n == 0 ? std::string() : sys::utf8FromPath(fs::path(std::wstring(system, n)) / "taskkill.exe");
}

TEST(Worker, ACloseAndTheEndOfTheSessionStopItInOrder) {
  // With no console, what a user's taskkill (no /f) and a log-off or shut-down send
  // reaches only a top-level window: each must stop the node in order, with its
  // closing line and without its run file left behind.
  const std::string taskkill = taskkillPath();
  ASSERT_FALSE(taskkill.empty());
  for (std::string how : {"taskkill", "end of session"}) {
    SCOPED_TRACE(how);
    test::TempDir d;
    test::NodeProcess node({.dir = d.path(), .port = test::freePort()});
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = windowOf(node.pid())) != nullptr; }, 30s));
    if (how == "taskkill") {
      auto r = test::runProgram({taskkill, "/pid", std::to_string(node.pid())}, {}, 60s);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    } else {
      DWORD_PTR answer = 0;
      ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer));
      EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));  // it lets the session end
      ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 30000, &answer));
    }
    int code = -1;
    EXPECT_NO_THROW(code = node.wait(30s)) << node.output();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(d / "run.json"));
    EXPECT_NE(readFile(d / "logs" / "cuebolt.log").find("Cuebolt đã dừng"), std::string::npos)
        << readFile(d / "logs" / "cuebolt.log");
  }
}

TEST(Service, AClosePassesOnToItsWorkerWhichStopsInOrder) {
  // A taskkill (no /f) or the end of the session closes the supervisor: its worker
  // must be asked the same way and stop in order, not be ended outright.
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());
  // Both stop watches are up: a worker asked before its own is there can only be
  // ended.
  int worker = runPid(d.path());
  ASSERT_TRUE(eventually([&] { return windowOf(worker) && windowOf(svc.proc.pid()); }, 30s));

  auto r = test::runProgram({taskkillPath(), "/pid", std::to_string(svc.proc.pid())}, {}, 60s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto st = svc.proc.waitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(worker); }, 10s));
  EXPECT_FALSE(fs::exists(d / "run.json"));
  EXPECT_NE(readFile(d / "logs" / "cuebolt.log").find("Cuebolt đã dừng"), std::string::npos)
      << readFile(d / "logs" / "cuebolt.log");
}

TEST(Launcher, StartsTheServiceAndHandsThePageToTheWindowProgram) {
  // The launcher looks for the window program beside its own executable, so the
  // program runs from a folder of its own with a stand-in next to it.
  sys::testing::FakeTools bin;
  bin.add("Cuebolt-window");
  bin.out("Cuebolt-window", "ready\n");
  const fs::path program = bin.dir() / "cuebolt.exe";
  fs::copy_file(fs::path(test::programPath()), program);

  // A port free when chosen may be taken by another test's program before the
  // supervisor's guard (port - 1) or its worker binds it: the supervisor then leaves
  // without a worker, and other free ports are tried.
  std::optional<test::TempDir> dir;
  test::RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    dir.emplace();
    int port = test::freeBasePort();
    r = test::runProgram({program.string(), "--dir", dir->path().string(), "--port", std::to_string(port)},
                         {{"BOLTCUE_QUIET", "1"}}, 60s);
    std::string log = supervisorLog(dir->path());
    if (log.find("supervisor start") != std::string::npos && log.find("đã có Cuebolt khác") == std::string::npos)
      break;
  }
  const test::TempDir& d = *dir;
  EXPECT_EQ(r.code, 0) << r.err;
  int port = app::runPort(d.path().string());
  EXPECT_TRUE(workerUp(d.path(), port)) << supervisorLog(d.path());
  auto calls = bin.calls("Cuebolt-window");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--url", "http://127.0.0.1:" + std::to_string(port) + "/",
                                                     "--dir", d.path().string()}));

  // The detached supervisor outlives the launcher and ends with its worker.
  std::string log = supervisorLog(d.path());
  auto at = log.find("supervisor start (pid ");
  ASSERT_NE(at, std::string::npos);
  int sup = std::stoi(log.substr(at + 22));
  EXPECT_TRUE(sys::testing::processRunning(sup));
  EXPECT_EQ(test::pagePost(port, "/ui/quit", "").status, 200);
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(sup); }, 30s));
  EXPECT_NE(supervisorLog(d.path()).find("worker thoát bình thường"), std::string::npos) << supervisorLog(d.path());
}

}  // namespace
}  // namespace cuebolt::app
