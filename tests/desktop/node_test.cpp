// The window program with the real node: started by the node's launcher, showing
// the node's page, closed by the node's quit.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "screen.h"
#include "support/built_paths.h"

namespace cuebolt::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using testing::Screen;
using testing::ScopedEnv;

// A program file placed in `bin` under `name` (linked when it can be).
void place(const fs::path& program, const fs::path& bin, const std::string& name) {
  std::error_code ec;
  fs::create_hard_link(program, bin / name, ec);
  if (ec) fs::copy_file(program, bin / name);
}

int runFilePort(const fs::path& dir) {
  try {
    return Json::parse(readFile(dir / "run.json")).at("port").get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

// Distinct colours of a picture: a window that shows nothing has one.
int colours(const fs::path& png) { return std::atoi(testing::tool({"convert", png.string(), "-format", "%k", "info:"}).c_str()); }

TEST(WindowWithNode, TheLauncherShowsThePageAndTheNodesQuitClosesTheWindow) {
  Screen screen;
  ASSERT_TRUE(screen.up());
  ScopedEnv quiet("BOLTCUE_QUIET", "1");
  // The launcher looks for the window program beside its own executable.
  TempDir bin, conf, shotsTmp;
  place(built::kProgram, bin.path(), "cuebolt");
  place(built::kWindowProgram, bin.path(), "Cuebolt-window");
  // The window and the service outlive the launcher; they are handed to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  int asked = test::freeBasePort();
  auto r = test::runProgram({(bin / "cuebolt").string(), "--dir", conf.path().string(), "--port",
                             std::to_string(asked)},
                            {}, 60s);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the window showed the page: no address for the terminal
  int port = runFilePort(conf.path());
  ASSERT_NE(port, 0);

  std::vector<std::string> wins;
  ASSERT_TRUE(test::eventually([&] { return (wins = screen.appWindows()).size() == 1; }, 30s));
  int pid = std::atoi(testing::tool({"xdotool", "getwindowpid", wins[0]}).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::is_directory(conf.path() / "webview2"));

  // A picture of the window once the page is drawn in it. It goes where
  // CUEBOLT_SHOTS_DIR says, to be looked at, else away with the test.
  const char* shots = std::getenv("CUEBOLT_SHOTS_DIR");
  fs::path shot = (shots && *shots ? fs::path(shots) : shotsTmp.path()) / "window-with-node.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(test::eventually(
      [&] {
        testing::tool({"import", "-window", wins[0], shot.string()});
        return colours(shot) > 2;
      },
      30s))
      << shot;

  EXPECT_EQ(test::pagePost(port, "/ui/quit", "").status, 200);
  int status = 0;
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(screen.appWindows().empty());
  // The service ends with its worker's quit.
  std::string log = readFile(conf.path() / "logs" / "supervisor.log");
  auto at = log.find("supervisor start (pid ");
  ASSERT_NE(at, std::string::npos) << log;
  int supervisor = std::atoi(log.c_str() + at + 22);
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(supervisor, nullptr, WNOHANG) == supervisor; }, 30s));
}

}  // namespace
}  // namespace cuebolt::desktop
