/*
 * Gives each guest rules test a temporary media folder and a made-up set of peers, built anew
 * before the test runs. The tests take a request from guestFile(), change it or the configuration
 * and locks, and pass all of it to guestRules.
 */
#pragma once
// The guest rules' fixture.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/files.h"
#include "harness/harness.h"
#include "node/api/guest.h"
#include "node/common/config.h"
#include "node/common/records.h"
#include "sys/wide.h"

namespace cuebolt::node {

// A media folder with a guest upload, an operator upload and a folder inside a
// guest batch, and a world of three peers.
class GuestRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.nodeName = "Máy chiếu";
    cfg.mediaRoot = sys::utf8FromPath(dir.path());
    staging = dir.path() / ".Cuebolt-staging";
    batch = staging / sys::pathFromUtf8("Khách gửi 0930");
    fs::create_directories(batch / "sub");
    fs::create_directories(staging / "Drop 0930");
    writeFileAtomic(batch / "30.1 Intro.mov", "x", 0644);
    writeFileAtomic(staging / "Drop 0930" / "30.1 Intro.mov", "x", 0644);
    world.selfId = "self";
    // One peer for each reason to be left out (offline, not receiving, excluded), between two that
    // qualify.
    world.peers = {
        {.id = "a", .online = true, .recv = true},
        {.id = "off", .online = false, .recv = true},
        {.id = "norecv", .online = true, .recv = false},
        {.id = "b", .online = true, .recv = true},
        {.id = "x", .online = true, .recv = true, .excluded = true},
    };
    // Reads the set at the time of the call, so a test may lock peers after SetUp.
    world.locked = [this](const std::string& id) { return lockedPeers.count(id) > 0; };
    world.name = [](const std::string& id) { return "Máy " + id; };
  }

  // Starts from a request that the rules accept as it stands, so a refusal comes from what the
  // test changed.
  JobRequest guestFile() {
    JobRequest r;
    r.paths = {sys::utf8FromPath(batch / "30.1 Intro.mov")};
    return r;
  }

  test::TempDir dir;
  fs::path staging, batch;
  Config cfg;
  GuestWorld world;
  std::set<std::string> lockedPeers;
};

}  // namespace cuebolt::node
