// The supervisor and the launcher as real processes of the program, with real
// workers, on loopback ports of their own. What a signal or a process group does is
// in program_posix_test.cpp and program_linux_test.cpp, with the Windows
// counterparts in program_windows_test.cpp.
#include <gtest/gtest.h>

#include "harness/harness.h"
#include "service_rig.h"
#include "sys/sys_test_util.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using namespace rig;
using test::eventually;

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

}  // namespace
}  // namespace cuebolt::app
