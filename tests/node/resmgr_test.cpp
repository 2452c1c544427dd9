// The node's Resolume manager against the fake Resolume: the online state and its
// reasons, the first scan and its delays, scans that join, the index's age rules
// and settings changes. Time runs on a manual clock, so periods of seconds and
// minutes pass at once.
#include "node/placement/resmgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "fakes/fake_resolume.h"
#include "fakes/manual_clock.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/core/node.h"
#include "node/hub/hub.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

using node::Config;

TEST(ResMgr, ComesOnlineOnceAndSaysWhyItIsOffline) {
  ResRig r(show(), {.websocket = false});
  const std::string target = "127.0.0.1:" + std::to_string(r.fake.port());
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  auto st = r.res().status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.product, "Arena 7.18.2");
  EXPECT_EQ(st.target, target);
  EXPECT_EQ(st.err, "");
  EXPECT_GT(st.requests, 0);
  r.pass();
  r.pass();
  EXPECT_EQ(r.logCount("đã kết nối Arena 7.18.2 tại " + target), 1);
  // What other nodes and pages read of it.
  const int port = r.n->port();
  auto hello = get(port, "/api/v1/ping").json();
  EXPECT_EQ(hello["res"], "ok");
  EXPECT_EQ(hello["recv"], true);
  auto res = get(port, "/ui/stats").json()["res"];
  EXPECT_EQ(res["online"], true);
  EXPECT_EQ(res["product"], "Arena 7.18.2");
  EXPECT_TRUE(res["index"].contains("conflicts"));
  EXPECT_FALSE(res.contains("err"));

  struct Case {
    const char* why;
    bool agentless;
    bool answer404;
    std::string err;
  };
  const Case cases[] = {
      {"an old Resolume answers 404", false, true, "Webserver trả lỗi — cần Resolume 7.8 trở lên"},
      {"404 wins on an agentless node too", true, true, "Webserver trả lỗi — cần Resolume 7.8 trở lên"},
      {"agentless: the configured hosts are named", true, false,
       "không kết nối được Resolume ở 127.0.0.1, 127.0.0.9 — máy tắt, dây mạng rút, hoặc Resolume chưa bật "
       "Webserver"},
      {"port closed", false, false, "Resolume chưa bật hoặc chưa bật Webserver (Preferences › Webserver)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    r.n->cfg().update([&](Config& cfg) {
      cfg.agentless = c.agentless;
      cfg.resolumeAlt = {"127.0.0.9"};  // named in the reason; the client keeps its one host
    });
    r.fake.clearFaults();
    if (c.answer404) {
      r.fake.addFault({.path = "/product", .status = 404});
    } else {
      r.fake.closePort();
    }
    r.pass();
    st = r.res().status();
    EXPECT_FALSE(st.online);
    EXPECT_FALSE(r.res().online());
    EXPECT_EQ(st.err, c.err);
    EXPECT_EQ(st.product, "Arena 7.18.2");  // kept while offline
    if (!c.answer404) r.fake.start("127.0.0.1", r.fakePort);
  }
  EXPECT_EQ(r.logCount("mất kết nối Resolume"), 1);
  EXPECT_EQ(get(port, "/api/v1/ping").json()["res"], "off");

  // Offline: a cancelled wait ends at once with its error; a running one ends when
  // Resolume is back.
  auto done = Context::background().child();
  done.cancel();
  EXPECT_THROW(r.res().waitOnline(done), Error);
  std::atomic<bool> back{false};
  std::jthread waiter([&] {
    r.res().waitOnline(Context::background());
    back = true;
  });
  r.fake.clearFaults();
  r.n->cfg().update([&](Config& cfg) { cfg.agentless = false; });
  r.pass();
  ASSERT_TRUE(eventually([&] { return back.load(); }));
  EXPECT_EQ(r.logCount("đã kết nối Arena 7.18.2 tại " + target), 2);
  EXPECT_NO_THROW(r.res().waitOnline(done));  // online: returns even though cancelled
}

TEST(ResMgr, ProbeTellsAndScansAfterComingOnline) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  r.fake.closePort();
  EXPECT_FALSE(r.res().probe(Context::background()));
  EXPECT_EQ(r.res().status().err, "Resolume không phản hồi");

  // A caller that gave up says nothing about Resolume.
  r.fake.start("127.0.0.1", r.fakePort);
  auto gone = Context::background().child();
  gone.cancel();
  EXPECT_FALSE(r.res().probe(gone));
  EXPECT_EQ(r.res().status().err, "Resolume không phản hồi");

  // Apart from the watcher's own 3 s waits.
  r.res().timing.probeScanDelay = 2500ms;
  EXPECT_TRUE(r.res().probe(Context::background()));
  EXPECT_TRUE(r.res().online());
  EXPECT_EQ(r.res().status().err, "");
  // The scan follows a while after coming online.
  r.step(2500ms, 1);
  ASSERT_TRUE(eventually([&] { return r.res().status().index.at > 0; }));
}

TEST(ResMgr, FirstScanWaitsForTheWebsocketThenScans) {
  struct Case {
    bool noRealtime;
    int waits;
  };
  for (Case c : {Case{false, 10}, Case{true, 3}}) {
    SCOPED_TRACE(c.noRealtime ? "no realtime" : "realtime refused");
    ResRig r(show(), {.websocket = false, .noRealtime = c.noRealtime});
    ASSERT_TRUE(eventually([&] { return r.res().online(); }));
    for (int i = 1; i < c.waits; ++i) r.step(1s, i);
    // The last wait is under way and nothing was read yet.
    ASSERT_TRUE(eventually([&] { return r.napsOf(1s) == c.waits && r.sleeping(1s); }));
    EXPECT_EQ(r.layerReads(), 0);
    r.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return r.res().status().index.at > 0; }));
    EXPECT_EQ(r.napsOf(1s), c.waits);

    auto info = r.res().status().index;
    EXPECT_EQ(info.layers, 2);
    EXPECT_EQ(info.clips, 4);
    EXPECT_EQ(info.files, 3);
    EXPECT_EQ(info.conflicts, 1);  // "30.1" names two different clips
    EXPECT_FALSE(info.scanning);
    EXPECT_EQ(info.err, "");
    EXPECT_FALSE(info.live);
    // The summary line is written just after the index is installed.
    EXPECT_TRUE(eventually([&] { return r.logCount("quét deck Resolume: 2 layer, 4 clip, 3 file (") == 1; }));
  }
}

TEST(ResMgr, WebsocketDeliveryTakesThePlaceOfTheFirstScan) {
  ResRig r(show(), {.websocket = true});
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  r.mirrorLive();
  // The first-scan task ends at its next look: no wait of 1 s follows.
  for (int i = r.napsOf(1s); i <= 10; ++i) {
    if (!eventually([&] { return r.sleeping(1s); }, 500ms)) break;
    int before = r.napsOf(1s);
    r.clock.advance(1s);
    eventually([&] { return r.napsOf(1s) > before; }, 500ms);
  }
  EXPECT_LE(r.napsOf(1s), 10);
  EXPECT_FALSE(r.sleeping(1s));
  auto info = r.res().status().index;
  EXPECT_TRUE(info.live);
  EXPECT_EQ(info.clips, 4);
  EXPECT_EQ(info.files, 3);
  EXPECT_EQ(info.tookMs, 0);
  EXPECT_EQ(r.layerReads(), 0);
  EXPECT_EQ(r.logCount("theo dõi Resolume realtime: 2 layer, 4 clip có file"), 1);
  EXPECT_EQ(r.logCount("quét deck Resolume"), 0);
}



TEST(ResMgr, ScansRunOneAtATimeAndAFailedScanKeepsTheIndex) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  auto first = r.res().index(Context::background(), 0s);
  ASSERT_EQ(r.layerReads(), 1);

  // Two callers at once: one scans, the other waits for it and gets its index.
  r.fake.addFault({.method = "GET", .path = "/composition/layers/1", .delay = 1s, .times = 1});
  node::ResMgr::IndexPtr a, b;
  std::jthread ta([&] { a = r.res().scan(Context::background()); });
  ASSERT_TRUE(eventually([&] { return r.res().status().index.scanning; }));
  std::jthread tb([&] { b = r.res().rescan(Context::background(), 0s); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, first);
  EXPECT_EQ(r.layerReads(), 2);

  // A failed scan: its error in the summary, the index still there.
  r.fake.addFault({.method = "GET", .path = "/composition/layers/2", .status = 403, .times = 1});
  EXPECT_THROW(r.res().scan(Context::background()), Error);
  auto info = r.res().status().index;
  EXPECT_NE(info.err, "");
  EXPECT_FALSE(info.scanning);
  EXPECT_EQ(info.clips, 4);
  EXPECT_EQ(r.res().index(Context::background(), 0s), a);
  r.res().scan(Context::background());
  EXPECT_EQ(r.res().status().index.err, "");
}

TEST(ResMgr, IndexAgeDecidesBetweenTheOldIndexAndANewScan) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  auto ix = r.res().index(Context::background(), 10min);
  int reads = r.layerReads();

  r.clock.advance(9min);
  EXPECT_EQ(r.res().index(Context::background(), 10min), ix);  // young enough
  EXPECT_EQ(r.res().rescan(Context::background(), 10min), ix);
  EXPECT_EQ(r.layerReads(), reads);

  // A name that matches nothing rescans only when the index is older than 20 s.
  auto none = r.res().resolve(Context::background(), "99.9 Nothing.mov", {});
  EXPECT_EQ(none.result.kind, "none");
  EXPECT_EQ(r.layerReads(), reads + 1);
  r.clock.advance(5s);
  EXPECT_EQ(r.res().resolve(Context::background(), "99.9 Nothing.mov", {}).result.kind, "none");
  EXPECT_EQ(r.layerReads(), reads + 1);
  auto hit = r.res().resolve(Context::background(), "30.2 Verse.mov", {});
  EXPECT_EQ(hit.result.kind, "match");
  EXPECT_EQ(r.layerReads(), reads + 1);
  ix = hit.index;

  r.clock.advance(11min);
  auto fresh = r.res().index(Context::background(), 10min);  // too old: scans while online
  EXPECT_NE(fresh, ix);
  EXPECT_EQ(r.layerReads(), reads + 2);

  r.clock.advance(11min);
  r.fake.closePort();
  r.pass();
  ASSERT_FALSE(r.res().online());
  EXPECT_EQ(r.res().index(Context::background(), 10min), fresh);  // offline: stale but usable
  EXPECT_EQ(r.layerReads(), reads + 2);
}

TEST(ResMgr, PeriodicRescanWaitsForItsTimeAndForTheApplyLock) {
  ResRig r(show(), {.websocket = false, .noRealtime = true, .rescanMinutes = 5});
  scanned(r);
  int reads = r.layerReads();
  r.clock.advance(4min);
  r.pass();
  EXPECT_EQ(r.layerReads(), reads);

  {
    // Taken before the clock moves: the online loop, woken by the move, must find
    // a replacement talking to Resolume.
    std::lock_guard busy(r.n->applyMu());
    r.clock.advance(1min);
    r.pass();
    r.pass();
    // Checked while still held: a pass that comes after the release may scan.
    EXPECT_EQ(r.layerReads(), reads);
  }
  r.pass();
  ASSERT_TRUE(eventually([&] { return r.layerReads() == reads + 1 && !r.res().status().index.scanning; }));
}


TEST(ResMgr, SettingsTakeEffectAtOnceAndASaveThatKeepsTheHostsKeepsResolume) {
  // The host is named twice (once as an alternative): the same single host.
  ResRig r(show(), {.websocket = false, .noRealtime = true, .alt = {"127.0.0.1"}});
  scanned(r);
  const int port = r.n->port();
  auto at = r.res().status().index.at;

  ASSERT_EQ(pagePost(port, "/ui/config", R"({"nodeName":"Máy chiếu"})").status, 200);
  auto st = r.res().status();
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.index.at, at);
  EXPECT_EQ(r.res().slots().size(), 4u);

  // Another port: offline and without an index at once; found again on the next pass.
  ASSERT_EQ(pagePost(port, "/ui/config", Json{{"resolumePort", freePort()}}.dump()).status, 200);
  st = r.res().status();
  EXPECT_FALSE(st.online);
  EXPECT_EQ(st.index.at, 0);
  EXPECT_TRUE(r.res().slots().empty());
  ASSERT_EQ(pagePost(port, "/ui/config", Json{{"resolumePort", r.fakePort}}.dump()).status, 200);
  r.pass();
  EXPECT_TRUE(r.res().online());
  EXPECT_EQ(r.logCount("đã kết nối Arena 7.18.2"), 2);
  EXPECT_EQ(r.logCount("mất kết nối Resolume"), 0);  // a settings change is no lost connection

  // Turning Resolume off counts at once; the next pass clears the reason.
  ASSERT_EQ(pagePost(port, "/ui/config", R"({"useResolume":false})").status, 200);
  EXPECT_FALSE(r.res().online());
  EXPECT_FALSE(r.res().status().enabled);
  r.pass();
  st = r.res().status();
  EXPECT_FALSE(st.online);
  EXPECT_EQ(st.err, "");
  ASSERT_EQ(pagePost(port, "/ui/config", R"({"useResolume":true})").status, 200);
  r.pass();
  EXPECT_TRUE(r.res().online());

  // Only the order of the hosts changes: still a change.
  auto twoHosts = [&](std::string a, std::string b) {
    auto c = r.n->cfg().update([&](Config& cfg) {
      cfg.resolumeHost = a;
      cfg.resolumeAlt = {b};
    });
    r.res().reconfigure(c);
  };
  twoHosts("127.0.0.1", "127.0.0.5");
  r.pass();
  ASSERT_TRUE(r.res().online());
  twoHosts("127.0.0.5", "127.0.0.1");
  EXPECT_FALSE(r.res().online());
  EXPECT_EQ(r.res().status().hosts, (std::vector<std::string>{"127.0.0.5", "127.0.0.1"}));
}

TEST(ResMgr, MovesBetweenHostsAndSaysWhetherTheRouteGotBetter) {
  fakes::FakeResolume better(show());
  ResRig r(show(), {.websocket = false, .noRealtime = true, .host = "127.0.0.3", .alt = {"127.0.0.1"}});
  // The rig's own fake answers on 127.0.0.1 only; the preferred host does not answer.
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  EXPECT_EQ(r.logCount("đổi đường tới Resolume: 127.0.0.3 → 127.0.0.1 (Mạng khác)"), 1);
  auto st = r.res().status();
  EXPECT_EQ(st.target, "127.0.0.1:" + std::to_string(r.fakePort));
  EXPECT_EQ(st.hosts, (std::vector<std::string>{"127.0.0.3", "127.0.0.1"}));
  EXPECT_EQ(st.viaIP, "127.0.0.1");
  EXPECT_EQ(st.via, "");  // a loopback address has no link kind

  better.start("127.0.0.3", r.fakePort);
  r.pass();
  EXPECT_EQ(r.logCount("đường tới Resolume tốt hơn đã có lại: 127.0.0.1 → 127.0.0.3 (Mạng khác)"), 1);
  EXPECT_EQ(r.res().status().target, "127.0.0.3:" + std::to_string(r.fakePort));
  EXPECT_TRUE(r.res().online());
}

// What the manager needs of a node is its Deps: built on them alone, it comes online,
// scans and places a name, logs into the given log, and tells a subscriber once per
// coming online, not on every answer.
TEST(ResMgr, RunsOnItsDepsAloneAndTellsItsSubscribersOncePerComingOnline) {
  test::setEnv("BOLTCUE_QUIET", "1");
  struct NoSource : node::Hub::Source {
    std::string ownId() override { return "self"; }
    std::optional<OJson> jobView(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<OJson> item(const std::string&, const std::string&, int) override { return std::nullopt; }
    OJson peerViews() override { return OJson::array(); }
    OJson manualViews() override { return OJson::array(); }
    OJson selfStatus() override { return OJson::object(); }
  } src;
  TempDir dir;
  fakes::FakeResolume fake(show());
  fake.refuseUpgrade(404);
  const int port = fake.start();
  auto cfg = node::loadConfig(dir.path());
  cfg->update([&](Config& c) {
    c.resolumePort = port;
    c.noRealtime = true;
  });
  node::Logger log(dir.path(), false);
  node::Hub hub(src);
  Mutex applyMu;
  node::NodeTasks tasks(log);
  NoIfaces none;
  std::atomic<int> onlines{0};
  fakes::ManualClock clock;  // the waits of the first scan stay pending until the end
  node::ResMgr m(node::ResMgr::Deps{
      .cfg = *cfg, .log = log, .hub = hub, .applyMu = applyMu, .tasks = tasks, .ifaces = none});
  m.onOnline([&] { ++onlines; });
  m.useClock(&clock);
  struct End {
    node::NodeTasks& tasks;
    node::ResMgr& m;
    ~End() {
      tasks.cancel();
      m.stop();
    }
  } end{tasks, m};

  EXPECT_FALSE(m.online());
  EXPECT_TRUE(m.probe(Context::background()));
  EXPECT_TRUE(m.probe(Context::background()));
  EXPECT_EQ(onlines, 1);
  node::Placement& place = m;
  auto res = place.resolve(Context::background(), "30.2 Verse v2.mov", {});
  EXPECT_EQ(res.result.kind, "match");
  EXPECT_EQ(res.result.slots().at(0).pos(), "L1·C2");
  int connected = 0;
  for (auto& l : log.since(0, 0))
    if (l.msg.rfind("đã kết nối Arena 7.18.2", 0) == 0) ++connected;
  EXPECT_EQ(connected, 1);

  fake.closePort();
  EXPECT_FALSE(m.probe(Context::background()));
  fake.start("127.0.0.1", port);
  EXPECT_TRUE(m.probe(Context::background()));
  EXPECT_EQ(onlines, 2);
}

}  // namespace
}  // namespace cuebolt::test
