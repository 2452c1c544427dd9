#pragma once
// Agentless machines' tests: a host node over shares that are folders of the test,
// fake Resolume servers on 127.0.0.2 and 127.0.0.3, and what the host tells of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/remote/manager.h"
#include "sys/mounts.h"

namespace cuebolt::test {

// A composition whose first clip carries the given id (0: no clip there at all).
inline Json fixture(int64_t firstClip, const std::string& product = "Arena") {
  Json clip = firstClip ? Json{{"path", "/show/a.mov"}, {"raw", {{"id", firstClip}}}} : Json::object();
  return Json{{"product", {{"name", product}, {"major", 7}, {"minor", 18}, {"micro", 2}}},
              {"layers", Json::array({Json{{"name", "L"}, {"clips", Json::array({clip})}}})}};
}

inline bool hasProbeFile(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".cuebolt-check-")) return true;
  return false;
}

inline std::vector<std::string> nodeLogLines(node::Node& n) {
  std::vector<std::string> out;
  for (auto& l : n.log().since(0, 0)) out.push_back(l.msg);
  return out;
}
// Index of the first log line that starts with prefix, or -1.
inline int lineAt(node::Node& n, const std::string& prefix) {
  auto lines = nodeLogLines(n);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

inline Json machines(int port) { return get(port, "/ui/remote").json()["remotes"]; }

// A host node whose shares are folders of the test: the share \\127.0.0.2\show is
// mounted on `mount`, and \\127.0.0.2\other on `other`, as fstab lines would do it.
struct HostRig {
  TempDir home, mount, other;
  std::unique_ptr<node::Node> n;
  int port = 0;
  std::string share = "\\\\127.0.0.2\\show";

  // The mount table: both shares, or `show` alone (`other` unmounted).
  void mountOther(bool on) {
    std::string mounts = mount.path().string() + "=//127.0.0.2/show";
    if (on) mounts += ";" + other.path().string() + "=//127.0.0.2/other";
    test::setEnv("BOLTCUE_TEST_MOUNTS", mounts);
    sys::systemMounts().forget();
  }

  explicit HostRig(std::chrono::milliseconds probeLimit = 4000ms) {
    mountOther(true);
    test::setEnv("BOLTCUE_QUIET", "1");
    for (int attempt = 0;; ++attempt) {
      n = test::createNode(home.path().string(), false, freePort(), false);
      n->remotes()->timing.probeLimit = probeLimit;
      try {
        n->start();
        break;
      } catch (const Error& e) {
        if (!e.is(node::ErrAlreadyRunning) || attempt >= 4) throw;
      }
    }
    port = n->port();
  }
  ~HostRig() {
    if (n) n->stop();
  }

  Reply save(const Json& body) { return pagePost(port, "/ui/remote/save", body.dump()); }
  Json machine(const std::string& id) {
    Json all = machines(port);
    for (auto& m : all)
      if (m["id"] == id) return m;
    return nullptr;
  }
};

}  // namespace cuebolt::test
