#pragma once
// A node whose settings point at a fake Resolume, with the Resolume manager on a
// manual clock, for the tests of the manager, its deck and its routes.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_resolume.h"
#include "fakes/manual_clock.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/placement/resmgr.h"

namespace cuebolt::test {

// Two layers: "30.1 Intro" twice (one file), "30.2 Verse", a camera source, an empty
// cell and "30.1 Other" (a second clip with the number 30.1).
inline Json show() {
  return Json::parse(R"({"layers": [
    {"name": "Songs", "clips": [
      {"path": "/media/30.1 Intro.mov", "name": "30.1 Intro"},
      {"path": "/media/30.2 Verse.mov", "name": "30.2 Verse", "connected": "Connected"},
      {"source": "Camera 1"}]},
    {"name": "", "clips": [
      {},
      {"path": "/media/30.1 Intro.mov", "name": "30.1 Intro"},
      {"path": "/media/30.1 Other.mov", "name": "30.1 Other"}]}]})");
}

// A node without network interfaces, for a manager built on its own.
struct NoIfaces final : node::Interfaces {
  std::vector<netx::Iface> ifaces() const override { return {}; }
};

struct RigOptions {
  bool websocket = true;  // false: the fake refuses the websocket, as a Resolume before 7.8
  bool noRealtime = false;
  int rescanMinutes = 0;
  std::string host = "127.0.0.1";
  std::vector<std::string> alt;
};

struct ResRig {
  // The online loop's periods, chosen apart from every other wait of the manager
  // and the watcher so that the tests can tell its waits from the others.
  static constexpr Duration kPassOnline = 41s;
  static constexpr Duration kPassOffline = 31s;

  TempDir dir;
  fakes::FakeResolume fake;
  fakes::ManualClock clock;
  int fakePort = 0;
  std::unique_ptr<node::Node> n;

  explicit ResRig(const Json& fixture, RigOptions o = {}) : fake(fixture) {
    test::setEnv("BOLTCUE_QUIET", "1");
    if (!o.websocket) fake.refuseUpgrade(404);
    fakePort = fake.start();
    n = test::createNode(dir.path().string(), false, freePort(), false);
    n->cfg().update([&](node::Config& c) {
      c.resolumePort = fakePort;
      c.noRealtime = o.noRealtime;
      c.rescanMinutes = o.rescanMinutes;
      c.resolumeHost = o.host;
      c.resolumeAlt = o.alt;
    });
    res().reconfigure(n->cfg().get());
    res().useClock(&clock);
    res().timing.passOnline = kPassOnline;
    res().timing.passOffline = kPassOffline;
    n->start();
  }
  ~ResRig() { n->stop(); }

  node::ResMgr& res() { return n->res(); }

  int napsOf(Duration d) const {
    auto h = clock.history();
    return static_cast<int>(std::count(h.begin(), h.end(), d));
  }
  // A wait of d is under way and the clock has not yet passed its end.
  bool sleeping(Duration d) const {
    auto s = clock.pending();
    return std::find(s.begin(), s.end(), d) != s.end();
  }
  // Advances the clock by d once the k-th wait of exactly d is under way.
  void step(Duration d, int k) {
    ASSERT_TRUE(eventually([&] { return napsOf(d) >= k && sleeping(d); })) << "no wait of that length";
    clock.advance(d);
  }
  int passes() const { return napsOf(kPassOnline) + napsOf(kPassOffline); }
  // Lets the online loop make one more pass and waits until it has.
  void pass() {
    ASSERT_TRUE(eventually([&] { return sleeping(kPassOnline) || sleeping(kPassOffline); }));
    int k = passes();
    clock.advance(kPassOnline);
    ASSERT_TRUE(eventually([&] { return passes() > k; }));
  }

  // Waits until the websocket has delivered the composition. The watcher may have
  // found Resolume unused at its first look: each of its 3 s waits is let pass once.
  void mirrorLive() {
    int passed = 0;
    ASSERT_TRUE(eventually([&] {
      if (res().status().index.live) return true;
      if (sleeping(3s) && napsOf(3s) > passed) {
        passed = napsOf(3s);
        clock.advance(3s);
      }
      return false;
    }));
  }

  int logCount(const std::string& prefix) const {
    int count = 0;
    for (auto& l : n->log().since(0, 0))
      if (l.msg.rfind(prefix, 0) == 0) ++count;
    return count;
  }
  // Reads of whole layers: one per layer and scan.
  int layerReads(int layer = 1) const {
    int count = 0;
    for (auto& q : fake.requests())
      if (q.method == "GET" && q.path == "/composition/layers/" + std::to_string(layer)) ++count;
    return count;
  }
  int reads(const std::string& path) const {
    int count = 0;
    for (auto& q : fake.requests())
      if (q.method == "GET" && q.path == path) ++count;
    return count;
  }
};

// Cancels a context when the scope ends: declared after a thread that waits on the
// manual clock, it lets that thread end even when the test gave up early.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// Waits until the rig's first scan has run (the websocket refused, the realtime
// mirror off: three waits of 1 s).
inline void scanned(ResRig& r) {
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  for (int i = 1; i <= 3; ++i) r.step(1s, i);
  ASSERT_TRUE(eventually([&] { return r.res().status().index.at > 0 && !r.res().status().index.scanning; }));
}

}  // namespace cuebolt::test
