#include "launcher.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "harness/harness.h"
#include "sys/sys_test_util.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using sys::testing::FakeTools;
using sys::testing::TempDir;

// Ends the window stand-ins a test left running.
struct KillAfter {
  FakeTools& tools;
  ~KillAfter() {
    for (auto& c : tools.calls("Cuebolt-window")) test::killProcess(c.pid);
  }
};

TEST(OpenWindow, ReadyOrSilenceCountsAsShownAnythingElseDoesNot) {
  struct Case {
    const char* name;
    const char* out;  // nullptr: says nothing
    bool hang;
    int exit;
    bool shown;
  } cases[] = {
      {"ready and stays", "ready\n", true, 0, true},
      {"ready without a line end", "  ready", false, 0, true},
      {"silent", nullptr, true, 0, true},
      {"another line", "Cuebolt-window: no display\n", false, 2, false},
      {"ends without a word", nullptr, false, 2, false},
  };
  for (auto& c : cases) {
    TempDir dir;
    FakeTools tools;
    KillAfter cleanup{tools};
    std::string prog = tools.add("Cuebolt-window");
    if (c.out) tools.out("Cuebolt-window", c.out);
    if (c.hang) tools.hang("Cuebolt-window");
    tools.exitCode("Cuebolt-window", c.exit);
    tools.err("Cuebolt-window", "stderr line\n");
    tools.signalStarts("Cuebolt-window");
    // Only silence depends on the wait; the other cases get time enough for a loaded machine.
    Duration wait = c.out || !c.hang ? Duration(20s) : Duration(300ms);
    EXPECT_EQ(openWindow(dir.str(), "http://127.0.0.1:4000/", prog, wait), c.shown) << c.name;
    // A silent window is counted as shown once the wait is over, which on a loaded
    // machine can be before the program got as far as writing down its start.
    ASSERT_TRUE(tools.waitStarted("Cuebolt-window")) << c.name;
    auto calls = tools.calls("Cuebolt-window");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"--url", "http://127.0.0.1:4000/", "--dir", dir.str()}));
    EXPECT_EQ(calls[0].pgid, calls[0].pid);
    if (!c.shown) {
      // It has ended by now, so everything it wrote is in the log.
      EXPECT_EQ(sys::testing::readText(dir.path() / "logs" / "window.log"), "stderr line\n") << c.name;
    }
  }
  TempDir dir;
  EXPECT_FALSE(openWindow(dir.str(), "http://127.0.0.1:4000/", dir.str() + "/Cuebolt-window", 1s));
}

struct LaunchRig {
  TempDir dir;
  FakeTools tools;
  KillAfter cleanup{tools};
  std::vector<std::vector<std::string>> detached;
  std::vector<std::string> opened;
  int supervisorRuns = 0;
  int answering = 0;  // the port where a worker answers, 0 = none

  LaunchRig() {
    tools.add("Cuebolt-window");
    tools.out("Cuebolt-window", "ready\n");
  }
  LauncherOptions opts() {
    LauncherOptions o;
    o.dir = dir.str();
    o.basePort = 40404;
    o.serviceArgs = {"--service", "--dir", dir.str()};
    o.windowProgram = tools.path("Cuebolt-window");
    o.isRunningAt = [this](int port) { return answering != 0 && port == answering; };
    o.detach = [this](const std::vector<std::string>& args) { detached.push_back(args); };
    o.becomeSupervisor = [this] { return ++supervisorRuns, 7; };
    o.openUI = [this](const std::string& address, const std::string& profile) {
      opened = {address, profile};
    };
    o.serviceWait = 200ms;
    o.settle = 1ms;
    o.windowWait = 20s;
    return o;
  }
  void writeRun(int port) {
    sys::testing::writeText(dir.path() / "run.json", R"({"boot":1,"id":"a","pid":1,"port":)" +
                                                         std::to_string(port) + "}");
  }
  std::string windowURL() {
    auto calls = tools.calls("Cuebolt-window");
    return calls.empty() ? "" : calls.back().args.at(1);
  }
};

TEST(Launcher, ARunningWorkerIsShownWithoutStartingAnything) {
  LaunchRig rig;
  rig.writeRun(40411);
  rig.answering = 40411;
  testing::internal::CaptureStdout();
  EXPECT_EQ(runLauncher(rig.opts()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the window shows the page
  EXPECT_TRUE(rig.detached.empty());
  EXPECT_EQ(rig.windowURL(), "http://127.0.0.1:40411/");
  EXPECT_TRUE(rig.opened.empty());
}

TEST(Launcher, AWorkerWithNoSupervisorOverItGetsOne) {
  // Its supervisor was killed: the worker still answers while it stops.
  LaunchRig rig;
  rig.writeRun(40411);
  rig.answering = 40411;
  auto o = rig.opts();
  o.supervised = [] { return false; };
  EXPECT_EQ(runLauncher(o), 0);
  ASSERT_EQ(rig.detached.size(), 1u);
  EXPECT_EQ(rig.detached[0], o.serviceArgs);
}

TEST(Launcher, ASupervisorStillHoldingItsGuardIsWaitedFor) {
  // No worker answers but a supervisor holds the guard: it is ending (its worker
  // quit) or bringing its worker back. A second supervisor started now would find
  // the guard taken and end at once.
  struct Case {
    const char* name;
    bool workerComesBack;  // else the supervisor lets go of its guard
  };
  for (const Case& c : {Case{"ending", false}, Case{"restarting its worker", true}}) {
    LaunchRig rig;
    rig.writeRun(40411);  // the stale file of the worker that went
    int looks = 0;
    bool held = true;
    auto o = rig.opts();
    o.serviceWait = 20s;
    o.supervised = [&] {
      if (++looks == 5) {
        if (c.workerComesBack) rig.answering = 40411;
        else held = false;
      }
      return held;
    };
    std::vector<bool> heldAtStart;
    o.detach = [&](const std::vector<std::string>& args) {
      heldAtStart.push_back(held);
      rig.detached.push_back(args);
      rig.writeRun(40412);
      rig.answering = 40412;
    };
    EXPECT_EQ(runLauncher(o), 0) << c.name;
    if (c.workerComesBack) {
      EXPECT_TRUE(rig.detached.empty()) << c.name;
      EXPECT_EQ(rig.windowURL(), "http://127.0.0.1:40411/") << c.name;
    } else {
      EXPECT_EQ(heldAtStart, std::vector<bool>{false}) << c.name;
    }
  }
}

TEST(Launcher, StartsTheServiceAndShowsThePortItsWorkerBound) {
  LaunchRig rig;
  auto o = rig.opts();
  o.detach = [&](const std::vector<std::string>& args) {
    rig.detached.push_back(args);
    rig.writeRun(40407);
    rig.answering = 40407;
  };
  EXPECT_EQ(runLauncher(o), 0);
  ASSERT_EQ(rig.detached.size(), 1u);
  EXPECT_EQ(rig.detached[0], o.serviceArgs);
  EXPECT_EQ(rig.windowURL(), "http://127.0.0.1:40407/");
}

TEST(Launcher, WithoutAnAnswerTheBasePortOrTheLastKnownPortIsShown) {
  LaunchRig rig;
  EXPECT_EQ(runLauncher(rig.opts()), 0);
  EXPECT_EQ(rig.windowURL(), "http://127.0.0.1:40404/");
  rig.writeRun(40409);  // a stale run file still names the port
  EXPECT_EQ(runLauncher(rig.opts()), 0);
  EXPECT_EQ(rig.windowURL(), "http://127.0.0.1:40409/");
}

TEST(Launcher, BecomesTheSupervisorWhenTheDetachedStartFails) {
  LaunchRig rig;
  auto o = rig.opts();
  o.detach = [](const std::vector<std::string>&) { throw Error("no fork"); };
  EXPECT_EQ(runLauncher(o), 7);
  EXPECT_EQ(rig.supervisorRuns, 1);
  EXPECT_TRUE(rig.tools.calls("Cuebolt-window").empty());
  EXPECT_TRUE(rig.opened.empty());
}

TEST(Launcher, NoUIOpensNothing) {
  LaunchRig rig;
  auto o = rig.opts();
  o.noUI = true;
  EXPECT_EQ(runLauncher(o), 0);
  EXPECT_EQ(rig.detached.size(), 1u);
  EXPECT_TRUE(rig.tools.calls("Cuebolt-window").empty());
  EXPECT_TRUE(rig.opened.empty());
}

TEST(Launcher, FallsBackToABrowserUnlessQuiet) {
  for (bool quiet : {false, true}) {
    LaunchRig rig;
    rig.tools.out("Cuebolt-window", "Cuebolt-window: cannot open display\n");
    rig.tools.exitCode("Cuebolt-window", 2);
    rig.answering = 40404;
    rig.writeRun(40404);
    auto o = rig.opts();
    o.quiet = quiet;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runLauncher(o), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cuebolt: http://127.0.0.1:40404/\n");
    if (quiet) {
      EXPECT_TRUE(rig.opened.empty());
    } else {
      EXPECT_EQ(rig.opened, (std::vector<std::string>{"http://127.0.0.1:40404/",
                                                      rig.dir.str() + "/ui-profile"}));
    }
  }
}

}  // namespace
}  // namespace cuebolt::app
