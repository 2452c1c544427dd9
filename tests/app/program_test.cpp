// The supervisor and the launcher as real processes of the program, with real
// workers, on loopback ports of their own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <random>

#include "base/files.h"
#include "harness/harness.h"
#include "node/core/node.h"
#include "rolefiles.h"
#include "sys/process.h"
#include "sys/sys_test_util.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

int runPid(const fs::path& dir) {
  try {
    return Json::parse(readFile(dir / "run.json")).at("pid").get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

// A worker other than `not` has written its run file and answers on the port.
bool workerUp(const fs::path& dir, int port, int notPid = 0) {
  int pid = runPid(dir);
  return pid != 0 && pid != notPid && node::pingWorker(port, 2s);
}

// The same at the port its run file names.
bool workerUpAtRunPort(const fs::path& dir, int notPid) {
  int port = app::runPort(dir.string());
  return port > 0 && workerUp(dir, port, notPid);
}

std::string supervisorLog(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "logs" / "supervisor.log", ec) ? readFile(dir / "logs" / "supervisor.log") : "";
}

// A supervisor started as the program itself, up once its worker answers.
struct Service {
  sys::Child proc;
  int base = 0;  // the base port of its command line
  int port = 0;  // where its worker answers; 0 when none came up

  explicit Service(const fs::path& dir) {
    // A port that was free when chosen may since have been taken by another test's
    // program: a supervisor whose guard port (base - 1) is held ends at once, and one
    // whose worker meets another node on its port ends with it. Either is a reason
    // to try other free ports, not a failure of the program.
    for (int attempt = 0; attempt < 4; ++attempt) {
      base = test::freeBasePort();
      proc = sys::spawn({.args = {CUEBOLT_PROGRAM, "--service", "--dir", dir.string(), "--port", std::to_string(base)},
                         .grouping = sys::Grouping::NewGroup});
      eventually(
          [&] {
            if (workerUpAtRunPort(dir, 0)) port = app::runPort(dir.string());
            return port != 0 || proc.waitFor(0s).has_value();
          },
          30s);
      if (port != 0 || !proc.waitFor(0s)) return;
    }
  }
  ~Service() {
    if (proc && !proc.waitFor(0s)) {
      proc.signal(SIGTERM);
      if (!proc.waitFor(20s)) proc.kill();
    }
  }
};

TEST(Service, GuardsItsPortRevivesAKilledWorkerAndStopsWithIt) {
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d, other;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());

  // A second supervisor of the same base port leaves at once without a word.
  auto second = test::runProgram({CUEBOLT_PROGRAM, "--service", "--dir", other.path().string(), "--port",
                                  std::to_string(svc.base)},
                                 {{"BOLTCUE_QUIET", "1"}});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(supervisorLog(other.path()), "");

  int first = runPid(d.path());
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return workerUpAtRunPort(d.path(), first); }, 30s)) << supervisorLog(d.path());
  EXPECT_NE(supervisorLog(d.path()).find("worker dừng bất thường (mã -1) — chạy lại sau 1s"), std::string::npos);

  int worker = runPid(d.path());
  ASSERT_TRUE(svc.proc.signal(SIGTERM));
  auto st = svc.proc.waitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(fs::exists(d / "worker.stopped"));  // the worker stopped cleanly first
  EXPECT_NE(::kill(worker, 0), 0);
}

TEST(Service, RestartAndQuitRequestsOfThePage) {
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());

  int first = runPid(d.path());
  EXPECT_EQ(test::pagePost(svc.port, "/ui/restart", "").status, 200);
  EXPECT_TRUE(eventually([&] { return workerUpAtRunPort(d.path(), first); }, 30s)) << supervisorLog(d.path());
  std::string log = supervisorLog(d.path());
  EXPECT_NE(log.find("khởi động lại theo yêu cầu"), std::string::npos) << log;
  EXPECT_EQ(log.find("dừng bất thường"), std::string::npos) << log;

  EXPECT_EQ(test::pagePost(app::runPort(d.path().string()), "/ui/quit", "").status, 200);
  auto st = svc.proc.waitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(fs::exists(d / "worker.stopped"));
  EXPECT_NE(supervisorLog(d.path()).find("worker thoát bình thường"), std::string::npos);
}

TEST(Launcher, StartsTheServiceAndHandsThePageToTheWindowProgram) {
  // The launcher looks for the window program beside its own executable, so the
  // program runs from a folder of its own with a stand-in next to it.
  test::TempDir bin;
  std::error_code ec;
  fs::create_hard_link(CUEBOLT_PROGRAM, bin / "cuebolt", ec);
  if (ec) fs::copy_file(CUEBOLT_PROGRAM, bin / "cuebolt");
  fs::create_symlink(CUEBOLT_FAKE_TOOL, bin / "Cuebolt-window");
  sys::testing::writeText(bin / "Cuebolt-window.out", "ready\n");
  // The detached supervisor is handed to this process when the launcher ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  // A port free when chosen may be taken by another test's program before the
  // supervisor's guard (port - 1) or its worker binds it: the supervisor then leaves
  // without a worker, and other free ports are tried.
  std::optional<test::TempDir> dir;
  test::RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    dir.emplace();
    int port = test::freeBasePort();
    r = test::runProgram({(bin / "cuebolt").string(), "--dir", dir->path().string(), "--port", std::to_string(port)},
                         {{"BOLTCUE_QUIET", "1"}}, 60s);
    std::string log = supervisorLog(dir->path());
    if (log.find("supervisor start") != std::string::npos && log.find("đã có Cuebolt khác") == std::string::npos)
      break;
  }
  const test::TempDir& d = *dir;
  EXPECT_EQ(r.code, 0) << r.err;
  int port = app::runPort(d.path().string());
  EXPECT_TRUE(workerUp(d.path(), port)) << supervisorLog(d.path());
  std::string calls = readFile(bin / "Cuebolt-window.log");
  EXPECT_NE(calls.find("arg --url\narg http://127.0.0.1:" + std::to_string(port) + "/\narg --dir\narg " +
                       d.path().string() + "\n"),
            std::string::npos)
      << calls;

  std::string log = supervisorLog(d.path());
  auto at = log.find("supervisor start (pid ");
  ASSERT_NE(at, std::string::npos);
  int sup = std::stoi(log.substr(at + 22));
  ASSERT_EQ(::kill(sup, SIGTERM), 0);
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(sup, &status, WNOHANG) == sup; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Everything else the launcher started has ended with it.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
}  // namespace cuebolt::app
