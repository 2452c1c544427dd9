// The window program as a user's desktop runs it: on a virtual display, started the
// way the launcher starts it, looked at and driven with X tools.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "desktop/fit.h"
#include "desktop/window.h"
#include "screen.h"
#include "sys/window.h"
#include "support/built_paths.h"

namespace cuebolt::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using testing::ScopedEnv;
using testing::Screen;
using testing::WindowProgram;

const std::string kNoWindowLine = std::string("Cuebolt-window: ") + kNoWindowText + "\n";

TEST(WindowProgram, CommandLineAndNoDisplay) {
  ScopedEnv noX("DISPLAY", std::nullopt), noWayland("WAYLAND_DISPLAY", std::nullopt);
  TempDir cwd;
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int code;
    bool usage;  // the usage text on standard error
  } cases[] = {
      {"no display", {"--url", "http://127.0.0.1:9/"}, 2, false},
      {"an unknown flag", {"--bogus"}, 2, true},
      {"a flag without its value", {"--url"}, 2, true},
      {"help", {"--help"}, 0, true},
      {"help, one dash", {"-h"}, 0, true},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), built::kWindowProgram);
    auto r = test::runProgram(args, {}, 20s);
    EXPECT_EQ(r.code, c.code) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
    if (c.usage) EXPECT_NE(r.err.find("page to show"), std::string::npos) << c.why << ": " << r.err;
    else EXPECT_EQ(r.err, kNoWindowLine) << c.why;
  }

  // The web view's folder is made from --dir before anything else, and only then.
  TempDir dir;
  auto r = test::runProgram({built::kWindowProgram, "--dir", (dir.path() / "conf").string()}, {}, 20s);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kNoWindowLine);
  EXPECT_TRUE(fs::is_directory(dir.path() / "conf" / "webview2"));
}

TEST(WindowProgram, ReadyLineThenEndOfOutputAndTheWindowFitsTheWorkArea) {
  Screen screen;
  ASSERT_TRUE(screen.up()) << "Xvfb did not start (bash scripts/setup.sh installs it)";
  TempDir conf;
  WindowProgram w({"--url", "http://127.0.0.1:9/", "--dir", conf.path().string()});
  EXPECT_EQ(w.readAllOut(), "ready\n");  // then the end of the output: nobody else holds it
  std::vector<std::string> wins;
  ASSERT_TRUE(test::eventually([&] { return (wins = screen.appWindows()).size() == 1; }, 20s));
  auto g = screen.geometry(wins[0]);
  // No window manager runs here: the work area is the whole 1920 × 1080 screen.
  auto want = fitWorkArea(Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(want);
  EXPECT_TRUE(test::eventually(
      [&] {
        g = screen.geometry(wins[0]);
        return g.x == want->x && g.y == want->y && g.width == want->width && g.height == want->height;
      },
      10s))
      << g.x << "," << g.y << " " << g.width << "x" << g.height;
  EXPECT_EQ(testing::tool({"xprop", "-id", wins[0], "WM_CLASS"}), "WM_CLASS(STRING) = \"webview\", \"webview\"\n");
  // The icon at every size a desktop asks for.
  std::string icon = testing::tool({"xprop", "-len", "100000000", "-id", wins[0], "_NET_WM_ICON"});
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    std::string n = std::to_string(size);
    EXPECT_NE(icon.find("Icon (" + n + " x " + n + ")"), std::string::npos) << size;
  }
  EXPECT_TRUE(fs::is_directory(conf.path() / "webview2"));
  // The per-user socket: this user's only.
  struct stat st {};
  ASSERT_EQ(::stat((screen.runtime() / "Cuebolt-window.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The node's close request ends the window like the user's close, and the socket goes.
  EXPECT_TRUE(sys::sendWindowMessage(sys::kWindowCloseMessage));
  auto st2 = w.waitFor(20s);
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->code, 0);
  EXPECT_EQ(w.readAllErr(5s).find("Cuebolt-window:"), std::string::npos);
  EXPECT_FALSE(fs::exists(screen.runtime() / "Cuebolt-window.sock"));
}

TEST(WindowProgram, WithoutDirNoFolderIsMade) {
  Screen screen;
  ASSERT_TRUE(screen.up());
  TempDir cwd;
  auto before = fs::current_path();
  fs::current_path(cwd.path());
  WindowProgram w({"--url", "http://127.0.0.1:9/"});
  fs::current_path(before);
  EXPECT_EQ(w.readAllOut(), "ready\n");
  ASSERT_TRUE(test::eventually([&] { return screen.appWindows().size() == 1; }, 20s));
  sys::closeAppWindow();
  ASSERT_TRUE(w.waitFor(20s));
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  for (auto& e : fs::recursive_directory_iterator(screen.home()))
    EXPECT_NE(e.path().filename(), "webview2") << e.path();
}

TEST(WindowProgram, ASecondStartRaisesTheFirstWindowAndEnds) {
  Screen screen;
  ASSERT_TRUE(screen.up());
  WindowProgram first({"--url", "http://127.0.0.1:9/"});
  ASSERT_EQ(first.readAllOut(), "ready\n");
  ASSERT_TRUE(test::eventually([&] { return screen.appWindows().size() == 1; }, 20s));
  std::string id = screen.appWindows()[0];

  // It ends on its own, as soon as a loaded machine lets it.
  WindowProgram second({"--url", "http://127.0.0.1:9/"});
  auto st = second.waitFor(30s);
  ASSERT_TRUE(st) << "the second start did not end";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(second.readAllOut(5s), "ready\n");
  EXPECT_TRUE(test::eventually([&] { return screen.appWindows() == std::vector<std::string>{id}; }, 10s));
  EXPECT_FALSE(first.waitFor(0s));
  sys::closeAppWindow();
  auto end = first.waitFor(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

TEST(WindowProgram, TakesOverASocketNobodyListensOn) {
  Screen screen;
  ASSERT_TRUE(screen.up());
  // What a program killed without cleaning up leaves behind: a socket file.
  std::string path = (screen.runtime() / "Cuebolt-window.sock").string();
  {
    sys::Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  WindowProgram w({"--url", "http://127.0.0.1:9/"});
  EXPECT_EQ(w.readAllOut(), "ready\n");
  ASSERT_TRUE(test::eventually([&] { return screen.appWindows().size() == 1; }, 20s));
  EXPECT_TRUE(sys::sendWindowMessage(sys::kWindowCloseMessage));
  auto st = w.waitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace cuebolt::desktop
