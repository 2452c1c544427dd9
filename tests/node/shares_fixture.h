#pragma once
// The share tests' fixture: a fixed mount table over a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/error.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/shares/shares.h"
#include "sys/mounts.h"
#include "recv_rig.h"
#include "transfer/fileio.h"

namespace cuebolt::node {

namespace fs = std::filesystem;

// A temporary folder holding the mount points of a fixed mount table: the share
// Clips of 10.0.0.5 on z and of 10.0.1.5 on y, Media of nas on n, Shows of 10.0.0.5
// on shows. The process-wide table is reloaded from it.
class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"z/Show", "y/Show", "n", "shows/Tour/Song1", "shows/Tour/dirclip.mov"})
      fs::create_directories(tmp / d);
    for (auto f : {"shows/a.mov", "shows/c.mov", "shows/Tour/b.mov", "shows/Tour/Song1/a.mov"})
      std::ofstream(tmp / f) << "x";
    std::string table = tmp.path().string() + "/z=//10.0.0.5/Clips;" + tmp.path().string() +
                        "/y=//10.0.1.5/Clips;" + tmp.path().string() + "/n=//nas/Media;" +
                        tmp.path().string() + "/shows=//10.0.0.5/Shows";
    test::setEnv("BOLTCUE_TEST_MOUNTS", table);
    sys::systemMounts().forget();
  }
  void TearDown() override {
    setShareProbeHook(nullptr);
    transfer::setOpenFault(nullptr);
    test::unsetEnv("BOLTCUE_TEST_MOUNTS");
    sys::systemMounts().forget();
  }
  std::string p(const std::string& rel) const { return (tmp / rel).string(); }
  size_t entries(const std::string& rel) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp / rel), fs::directory_iterator()));
  }

  test::TempDir tmp;
};

// An agentless node (in this process) whose share is \\10.0.0.5\Clips unless a test
// says otherwise; items look at their share again every 50 ms.
struct AgentlessNode {
  explicit AgentlessNode(std::vector<std::string> shares, const std::string& remote = "")
      : rig([&](Config& c) {
          c.agentless = true;
          c.nodeName = "Máy A";
          c.shareLocal = shares;
          c.shareRemote = remote;
        }) {
    rig->receiver().receiveTimes().shareRetry = std::chrono::milliseconds(50);
    rig->receiver().receiveTimes().routeSharePause = std::chrono::milliseconds(50);
    rig->res().reconfigure(rig->cfg().get());
  }
  int warnings(const std::string& prefix) {
    int n = 0;
    for (const auto& l : rig->log().since(0, 0)) n += l.msg.rfind(prefix, 0) == 0;
    return n;
  }
  test::RecvRig rig;
};

inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return "";
}

}  // namespace cuebolt::node
