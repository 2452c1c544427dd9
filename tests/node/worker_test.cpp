// The node program as a user and the supervisor see it: flags, files it writes,
// what it answers, and how it ends.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/common/records.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "support/built_paths.h"

namespace cuebolt::test {
namespace {

TEST(Program, VersionAndBadFlags) {
  TempDir home;
  auto v = runProgram({built::kProgram, "--version"}, {{"BOLTCUE_HOME", (home / "cfg").string()}});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "Cuebolt 1.7.0" + std::string(kLineEnd));
  EXPECT_FALSE(fs::exists(home / "cfg"));  // --version creates no folder

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port"},
      {{"--port=1"}, "invalid value \"1\" for flag -port"},
      {{"-port", "65535"}, "invalid value \"65535\" for flag -port"},
      {{"--headless=maybe"}, "invalid boolean value"},
      {{"--dir"}, "flag needs an argument: -dir"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {built::kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProgram(args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("override HTTP port"), std::string::npos) << "usage texts follow the error";
  }
  for (const char* help : {"-h", "--help"}) {
    auto h = runProgram({built::kProgram, help}, {{"BOLTCUE_HOME", (home / "cfg").string()}});
    EXPECT_EQ(h.code, 0) << help;
    EXPECT_NE((h.out + h.err).find("run the background service (supervisor)"), std::string::npos) << help;
  }
  EXPECT_FALSE(fs::exists(home / "cfg"));  // nor does asking for help
}

// A node object may be built and dropped without ever serving: a failed start-up,
// a test that only needs its store.
TEST(NodeObject, ANodeNeverStartedIsDestroyedCleanly) {
  TempDir d;
  for (bool embedded : {false, true}) {
    for (int port : {0, freePort()}) {
      auto n = test::createNode((d / (std::to_string(embedded) + "-" + std::to_string(port))).string(), false, port,
                                embedded);
      EXPECT_FALSE(n->id().empty());
      n.reset();
    }
  }
  auto stopped = test::createNode((d / "stopped").string(), false, 0, false);
  stopped->stop();
  stopped.reset();

  // A job made on a node that never served starts its tasks (hashing, the item on
  // this node); they end with the node object.
  auto busy = test::createNode((d / "busy").string(), false, 0, false);
  busy->cfg().update([&](node::Config& c) { c.mediaRoot = (d / "media").string(); });
  writeFileAtomic(d / "1.1 Intro.mov", std::string(1 << 20, 'x'), 0644);
  node::JobRequest req;
  req.paths = {(d / "1.1 Intro.mov").string()};
  EXPECT_FALSE(busy->jobs().createJob(req).id.empty());
  busy.reset();
}

TEST(Worker, SecondWorkerOnTheSamePortEndsWithCode4AndABusyPortIsSkipped) {
  TempDir d1, d2, d3;
  int port = freePort();
  NodeProcess first({.dir = d1.path(), .port = port});
  NodeProcess second({.dir = d2.path(), .port = port, .waitReady = false});
  EXPECT_EQ(second.wait(30s), 4);
  EXPECT_NE(second.output().find("Cuebolt đang chạy rồi"), std::string::npos) << second.output();

  // A port held by a program that is no node is passed over for the next one.
  auto other = http::Listener::listen("127.0.0.1", 0);
  NodeProcess third({.dir = d3.path(), .port = other.port()});
  EXPECT_NE(third.port(), other.port());
  EXPECT_GT(third.port(), other.port());
  EXPECT_LE(third.port(), other.port() + 9);
  EXPECT_EQ(third.stop(kSigTerm), 0);
}

}  // namespace
}  // namespace cuebolt::test
