// The supervisor as a real process, stopped by a signal as a service manager or a
// terminal stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/harness.h"
#include "service_rig.h"
#include "sys/sys_test_util.h"
#include "support/built_paths.h"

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
  auto second = test::runProgram({built::kProgram, "--service", "--dir", other.path().string(), "--port",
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

}  // namespace
}  // namespace cuebolt::app
