#include "supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/text.h"
#include "harness/harness.h"
#include "rolefiles.h"
#include "sys/sys_test_util.h"

namespace cuebolt::app {
namespace {

using namespace std::chrono_literals;
using sys::testing::FakeTools;
using sys::testing::TempDir;

// The supervisor.log lines without their time stamps.
std::vector<std::string> supLines(const TempDir& dir) {
  std::vector<std::string> out;
  for (auto& line : split(sys::testing::readText(dir.path() / "logs" / "supervisor.log"), '\n'))
    if (line.size() > 20) out.push_back(line.substr(20));
  return out;
}

struct Rig {
  TempDir dir;
  FakeTools tools;
  std::string worker = tools.add("cuebolt");
  std::vector<Duration> pauses;
  SupervisorOptions opts() {
    SupervisorOptions o;
    o.dir = dir.str();
    o.workerCommand = {worker, "--worker", "--port", "4000"};
    o.guardPort = test::freePort();  // nobody listens there, and no other test takes it
    o.ping = [](int, Duration) { return false; };
    o.pause = [this](Duration d) {
      pauses.push_back(d);
      return true;
    };
    return o;
  }
};

TEST(Supervisor, PausesDoubleUpToSixteenSecondsAndResetAfterALongRun) {
  struct Case {
    Duration p, ran, pause, next;
  } cases[] = {
      {1s, 5s, 1s, 2s},   {2s, 5s, 2s, 4s},   {4s, 5s, 4s, 8s},
      {8s, 5s, 8s, 16s},  {16s, 5s, 16s, 16s},  // stays at 16 s
      {16s, 61s, 1s, 2s},                      // a run over a minute starts again at 1 s
      {4s, 60s, 4s, 8s},                       // exactly a minute is not over it
  };
  for (auto& c : cases) {
    Backoff b = nextPause(c.p, c.ran, 60s);
    EXPECT_EQ(b.pause, c.pause);
    EXPECT_EQ(b.next, c.next);
  }
}

TEST(Supervisor, EachExitCodeGetsItsAnswer) {
  Rig rig;
  rig.tools.err("cuebolt", "worker says hi\n");
  // 0 without the marker counts as 98; 3 restarts at once and resets the pause; 4 ends.
  rig.tools.exitSequence("cuebolt", "1\n1\n0\n3\n2\n4\n");
  // A marker left from before must not count for a new worker.
  sys::testing::writeText(rig.dir.path() / "worker.stopped", "old");
  Supervisor sup(rig.opts());
  EXPECT_EQ(sup.run(), 0);

  auto lines = supLines(rig.dir);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "supervisor start (pid " + std::to_string(sys::testing::currentPid()) + ")",
                       "worker dừng bất thường (mã 1) — chạy lại sau 1s",
                       "worker dừng bất thường (mã 1) — chạy lại sau 2s",
                       "worker dừng bất thường (mã 98) — chạy lại sau 4s",
                       "khởi động lại theo yêu cầu",
                       "worker dừng bất thường (mã 2) — chạy lại sau 1s",
                       "đã có Cuebolt khác đang chạy",
                   }));
  EXPECT_EQ(rig.pauses, (std::vector<Duration>{1s, 2s, 4s, 1s}));
  auto calls = rig.tools.calls("cuebolt");
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--worker", "--port", "4000"}));
  EXPECT_EQ(calls[0].pgid, calls[0].pid);  // a group of its own
  EXPECT_EQ(calls[0].fds, "0,1,2");
  std::string out = sys::testing::readText(rig.dir.path() / "logs" / "worker-stderr.log");
  EXPECT_EQ(out.size(), 6 * std::string("worker says hi\n").size());
}

TEST(Supervisor, WorkerOutputRotatesPastFiveMebibytesAtEachStart) {
  Rig rig;
  rig.tools.err("cuebolt", "worker says hi\n");
  rig.tools.exitSequence("cuebolt", "1\n4\n");
  auto logs = rig.dir.path() / "logs";
  std::filesystem::create_directories(logs);
  // At the limit the first start keeps the file and appends to it; the second start
  // finds it over the limit, moves it aside (replacing the older one) and begins anew.
  sys::testing::writeText(logs / "worker-stderr.log", std::string(5 * 1024 * 1024, 'x'));
  sys::testing::writeText(logs / "worker-stderr.log.1", "older");
  Supervisor sup(rig.opts());
  EXPECT_EQ(sup.run(), 0);
  EXPECT_EQ(rig.tools.calls("cuebolt").size(), 2u);
  std::string moved = sys::testing::readText(logs / "worker-stderr.log.1");
  EXPECT_EQ(moved.size(), 5u * 1024 * 1024 + 15);
  EXPECT_TRUE(endsWith(moved, "xworker says hi\n"));
  EXPECT_EQ(sys::testing::readText(logs / "worker-stderr.log"), "worker says hi\n");
}

TEST(Supervisor, CleanStopWithTheMarkerEndsTheSupervisor) {
  Rig rig;
  rig.tools.exitSequence("cuebolt", "0 " + (rig.dir.path() / "worker.stopped").string() + "\n");
  Supervisor sup(rig.opts());
  EXPECT_EQ(sup.run(), 0);
  EXPECT_EQ(supLines(rig.dir).back(), "worker thoát bình thường");
  EXPECT_EQ(rig.tools.calls("cuebolt").size(), 1u);
  EXPECT_TRUE(rig.pauses.empty());
}

TEST(Supervisor, WorkerMissingItsPingsIsKilledAndRestarted) {
  Rig rig;
  rig.tools.hang("cuebolt");
  rig.tools.signalStarts("cuebolt");
  int pings = 0;
  auto o = rig.opts();
  sys::testing::writeText(rig.dir.path() / "run.json", R"({"boot":1,"id":"x","pid":1,"port":4321})");
  o.ping = [&](int port, Duration timeout) {
    // A slow start must not let the worker be killed before it recorded its start.
    if (pings == 0) {
      EXPECT_TRUE(rig.tools.waitStarted("cuebolt"));
    }
    EXPECT_EQ(port, 4321);
    EXPECT_EQ(timeout, o.pingTimeout);
    ++pings;
    return pings == 2;  // one answer in between starts the count again
  };
  o.pingEvery = 5ms;
  o.pingGrace = 0s;
  o.pingMisses = 3;
  o.pause = [&](Duration d) {
    rig.pauses.push_back(d);
    return false;  // a signal during the pause ends it all
  };
  Supervisor sup(o);
  EXPECT_EQ(sup.run(), 0);
  EXPECT_EQ(pings, 5);  // miss, answer, miss, miss, miss
  auto lines = supLines(rig.dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "worker không phản hồi 90 s — khởi động lại");
  EXPECT_EQ(lines[2], "worker dừng bất thường (mã 99) — chạy lại sau 1s");
  auto calls = rig.tools.calls("cuebolt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(sys::testing::processRunning(calls[0].pid));
}

TEST(Supervisor, ASignalStopsTheWorkerAndTheSupervisor) {
  for (std::string how : {"", "ignore-int"}) {  // a worker that ignores the request is killed
    Rig rig;
    rig.tools.hang("cuebolt", how);
    rig.tools.signalStarts("cuebolt");
    auto o = rig.opts();
    o.stopWait = 50ms;
    Supervisor sup(o);
    int code = -1;
    std::thread t([&] { code = sup.run(); });
    ASSERT_TRUE(rig.tools.waitStarted("cuebolt"));
    sup.signal(SIGTERM);
    t.join();
    EXPECT_EQ(code, 0) << how;
    auto calls = rig.tools.calls("cuebolt");
    ASSERT_EQ(calls.size(), 1u) << how;
    EXPECT_FALSE(sys::testing::processRunning(calls[0].pid)) << how;
    EXPECT_EQ(supLines(rig.dir).size(), 1u) << how;  // nothing but the start line
  }
}

TEST(Supervisor, ASecondSupervisorOnTheSameGuardPortEndsAtOnceWritingNothing) {
  Rig first, second;
  first.tools.hang("cuebolt");
  first.tools.signalStarts("cuebolt");
  auto o1 = first.opts();
  // Windows asks no worker to stop (no signal reaches it): the first one's worker is
  // killed once this wait is over.
  o1.stopWait = 50ms;
  auto o2 = second.opts();
  o2.guardPort = o1.guardPort;
  Supervisor s1(o1), s2(o2);
  std::thread t([&] { s1.run(); });
  ASSERT_TRUE(first.tools.waitStarted("cuebolt"));
  EXPECT_EQ(s2.run(), 0);
  EXPECT_FALSE(std::filesystem::exists(second.dir.path() / "logs"));
  EXPECT_TRUE(second.tools.calls("cuebolt").empty());
  s1.signal(SIGINT);
  t.join();
}

TEST(Supervisor, AWorkerThatCannotStartIsLoggedAndASignalStillEndsTheWait) {
  Rig rig;
  auto o = rig.opts();
  o.workerCommand = {(rig.tools.dir() / "missing").string(), "--worker"};
  o.startRetry = 1h;
  Supervisor sup(o);
  sup.signal(SIGTERM);
  EXPECT_EQ(sup.run(), 0);
  auto lines = supLines(rig.dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(startsWith(lines[1], "không chạy được worker: ")) << lines[1];
}

TEST(RunPort, OnlyANumericPortOfAnObjectCounts) {
  TempDir d;
  struct Case {
    const char* text;
    int port;
  } cases[] = {
      {R"({"boot":1,"id":"a","pid":2,"port":40405})", 40405},
      {R"({"port":"40405"})", 0},
      {R"([40405])", 0},
      {"{broken", 0},
  };
  EXPECT_EQ(runPort(d.str()), 0);  // no file
  for (auto& c : cases) {
    sys::testing::writeText(d.path() / "run.json", c.text);
    EXPECT_EQ(runPort(d.str()), c.port) << c.text;
  }
}

TEST(SupLog, RotatesPastTwoMebibytes) {
  TempDir d;
  std::filesystem::create_directories(d.path() / "logs");
  auto file = d.path() / "logs" / "supervisor.log";
  sys::testing::writeText(file, std::string(2 * 1024 * 1024, 'x'));
  supLog(d.str(), "at the limit");
  EXPECT_FALSE(std::filesystem::exists(d.path() / "logs" / "supervisor.log.1"));
  supLog(d.str(), "over it");
  EXPECT_EQ(std::filesystem::file_size(d.path() / "logs" / "supervisor.log.1"),
            2u * 1024 * 1024 + 20 + std::string("at the limit\n").size());
  std::string text = sys::testing::readText(file);
  // A time stamp ("0" for any digit), then the line.
  const std::string_view shape = "0000-00-00 00:00:00 over it\n";
  bool fits = text.size() == shape.size();
  for (size_t i = 0; fits && i < shape.size(); ++i)
    fits = shape[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
  EXPECT_TRUE(fits) << text;
}

}  // namespace
}  // namespace cuebolt::app
