// The launcher as the program a user starts: it detaches the supervisor, which the
// system hands to this process (a child subreaper) when the launcher ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <optional>

#include "harness/harness.h"
#include "service_rig.h"
#include "sys/sys_test_util.h"
#include "support/built_paths.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using namespace rig;
using test::eventually;

TEST(Launcher, StartsTheServiceAndHandsThePageToTheWindowProgram) {
  // The launcher looks for the window program beside its own executable, so the
  // program runs from a folder of its own with a stand-in next to it.
  test::TempDir bin;
  std::error_code ec;
  fs::create_hard_link(built::kProgram, bin / "cuebolt", ec);
  if (ec) fs::copy_file(built::kProgram, bin / "cuebolt");
  fs::create_symlink(built::kFakeTool, bin / "Cuebolt-window");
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
