// The supervisor and the launcher as real processes of the program, with real
// workers, on loopback ports of their own. What a signal or a process group does is
// in program_posix_test.cpp and program_linux_test.cpp, with the Windows
// counterparts in program_windows_test.cpp.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "service_rig.h"
#include "sys/sys_test_util.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using namespace rig;
using test::eventually;

// Starts the program as a user does (the launcher, with no window) on the folder and
// base port of a service, and expects the launcher to end well.
void startAsAUserDoes(const fs::path& dir, int base) {
  auto start = test::runProgram(
      {test::programPath(), "--no-ui", "--dir", dir.string(), "--port", std::to_string(base)},
      {{"BOLTCUE_QUIET", "1"}}, 60s);
  EXPECT_EQ(start.code, 0) << start.err;
}

// Quit from its page, the supervisor `sup` and the worker of run.json end together.
void quitEndsThePair(const fs::path& dir, int sup) {
  int worker = runPid(dir);
  EXPECT_EQ(test::pagePost(app::runPort(dir.string()), "/ui/quit", "").status, 200);
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(sup); }, 30s)) << supervisorLog(dir);
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(worker); }, 10s));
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

TEST(Service, QuitEndsItAfterItsGuardPortWasTouched) {
  // Anything may knock at the guard port (a port scan, a second start); the guard
  // must still let the supervisor end, and give its port back for the next start.
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());
  for (int i = 0; i < 2; ++i) test::RawClient(svc.base - 1, "").close();
  ASSERT_TRUE(eventually([&] { return listening(svc.base - 1) && workerUpAtRunPort(d.path(), 0); }, 10s));

  EXPECT_EQ(test::pagePost(svc.port, "/ui/quit", "").status, 200);
  auto st = svc.proc.waitFor(30s);
  ASSERT_TRUE(st) << "the supervisor hangs after its worker quit";
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(eventually([&] { return !listening(svc.base - 1); }, 10s));
}

TEST(Service, AKilledSupervisorTakesItsWorkerAlongAndANewStartBringsOneOfEach) {
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());
  int worker = runPid(d.path());
  ASSERT_TRUE(test::killProcess(svc.proc.pid()));
  ASSERT_TRUE(svc.proc.waitFor(30s));
  EXPECT_TRUE(eventually([&] { return !sys::testing::processRunning(worker); }, 30s))
      << "the worker runs on without its supervisor";

  // A start brings one supervisor and one worker back, on the same ports.
  startAsAUserDoes(d.path(), svc.base);
  ASSERT_TRUE(eventually([&] { return workerUpAtRunPort(d.path(), worker); }, 30s)) << supervisorLog(d.path());
  int sup = lastSupervisorPid(d.path());
  ASSERT_NE(sup, svc.proc.pid());
  EXPECT_TRUE(sys::testing::processRunning(sup));
  EXPECT_TRUE(listening(svc.base - 1));

  // Stopped from its page, the new pair ends together.
  quitEndsThePair(d.path(), sup);
}

TEST(Service, AStartRightAfterAQuitBringsOneOfEach) {
  // Quit from the page and started again at once, while the old pair is still
  // ending: the new start must neither take the ending pair for a running one nor
  // give up on the guard the old supervisor still holds.
  sys::testing::ScopedEnv quiet("BOLTCUE_QUIET", "1");
  test::TempDir d;
  Service svc(d.path());
  ASSERT_NE(svc.port, 0) << supervisorLog(d.path());
  int old = runPid(d.path());
  int sup = 0;
  struct EndNew {
    int& pid;
    ~EndNew() {
      if (pid > 0 && sys::testing::processRunning(pid)) test::killProcess(pid);
    }
  } endNew{sup};

  EXPECT_EQ(test::pagePost(svc.port, "/ui/quit", "").status, 200);
  startAsAUserDoes(d.path(), svc.base);
  ASSERT_TRUE(svc.proc.waitFor(30s)) << "the old supervisor did not end";
  ASSERT_TRUE(eventually([&] { return workerUpAtRunPort(d.path(), old); }, 30s)) << supervisorLog(d.path());
  sup = lastSupervisorPid(d.path());
  ASSERT_NE(sup, svc.proc.pid());
  EXPECT_TRUE(sys::testing::processRunning(sup));
  EXPECT_TRUE(listening(svc.base - 1));

  quitEndsThePair(d.path(), sup);
}

TEST(Worker, ASecondWorkerOnTheSameFolderIsRefused) {
  test::TempDir d;
  test::NodeProcess first({.dir = d.path(), .port = test::freePort()});
  std::string config = readFile(d / "config.json");
  std::string run = readFile(d / "run.json");

  int other = test::freePort();
  for (const char* role : {"--worker", "--headless"}) {
    auto second = test::runProgram({test::programPath(), role, "--dir", d.path().string(), "--port",
                                    std::to_string(other)},
                                   {{"BOLTCUE_QUIET", "1"}});
    EXPECT_EQ(second.code, 5) << role;
    EXPECT_NE(second.err.find("đang được một Cuebolt khác dùng"), std::string::npos) << second.err;
    // It changed nothing of the first one's.
    EXPECT_EQ(readFile(d / "config.json"), config);
    EXPECT_EQ(readFile(d / "run.json"), run);
  }
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace cuebolt::app
