#include "resolume/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "fakes/fake_resolume.h"
#include "fakes/manual_clock.h"
#include "resolume/client.h"

namespace cuebolt::resolume {
namespace {

using fakes::FakeResolume;

Json smallShow() {
  return Json::parse(R"({"layers": [
    {"name": "Songs", "clips": [{"path": "D:\\Media\\a.mov", "name": "A"}, {}]},
    {"name": "Cams", "clips": [{"source": "Camera 1"}]}]})");
}

// A watcher on a fake Resolume, with a manual clock and recorded hooks.
struct WatcherRig {
  FakeResolume fake;
  Client client;
  Deck deck;
  fakes::ManualClock clock;
  Watcher w;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Change> changes;
  int loads = 0;
  CancelScope scope{Context::background()};
  std::jthread runner;

  explicit WatcherRig(const Json& fixture, bool listen = true) : fake(fixture), client("127.0.0.1", fake.start()) {
    if (!listen) fake.closePort();
    w.c = &client;
    w.deck = &deck;
    w.time = &clock;
    w.log = [this](const std::string& s) {
      std::lock_guard g(mu);
      logs.push_back(s);
    };
    w.onChange = [this](const Change& c) {
      std::lock_guard g(mu);
      changes.push_back(c);
    };
    w.onLoad = [this] {
      std::lock_guard g(mu);
      loads++;
    };
  }
  ~WatcherRig() {
    scope.cancel();
    runner = std::jthread();
  }
  void run() {
    runner = std::jthread([this] { w.run(scope.ctx()); });
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(mu);
    return logs;
  }
  std::vector<Change> changeList() {
    std::lock_guard g(mu);
    return changes;
  }
  bool until(const std::function<bool()>& pred) { return fake.waitFor(pred); }
  // The n-th wait asked of the clock (1-based), once it has been asked.
  Duration nthWait(size_t n) {
    EXPECT_TRUE(until([&] { return clock.history().size() >= n; })) << "wait " << n;
    auto h = clock.history();
    return h.size() >= n ? h[n - 1] : Duration{};
  }
  size_t subsSent() { return fake.subscriptions().size(); }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Watcher, LoadsTheCompositionSubscribesByPositionAndFollowsCells) {
  WatcherRig r(smallShow());
  r.run();
  // Filled cells give their connected and name keys; the empty one its connected key.
  std::vector<std::string> want = {connPath(1, 1), namePath(1, 1), connPath(1, 2), connPath(2, 1), namePath(2, 1)};
  ASSERT_TRUE(r.until([&] { return r.fake.subscriptions() == want; }));
  ASSERT_TRUE(r.until([&] {
    auto st = r.w.stats();
    return st.states == 3 && st.replies == 5 && st.subs == 5;
  }));
  auto st = r.w.stats();
  EXPECT_TRUE(st.live);
  EXPECT_EQ(st.mode, "path");
  EXPECT_EQ(st.subs, 5);
  EXPECT_GT(st.compBytes, 0);
  EXPECT_FALSE(st.sample.empty());
  EXPECT_EQ(r.loads, 1);
  EXPECT_TRUE(r.deck.ready());
  auto logs = r.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("theo dõi Resolume realtime: Resolume đã trả lời ({", 0), 0u) << logs[0];

  // The operator puts cell 1·1 on air.
  r.fake.setParam(1, 1, "connected", "Connected");
  ASSERT_TRUE(r.until([&] { return r.deck.view(0, 0).cells.at(0).on; }));
  EXPECT_EQ(r.w.stats().updates, 1);
  ASSERT_EQ(r.changeList().size(), 1u);
  EXPECT_TRUE(r.changeList()[0].liveChanged);

  // A clip arrives in the empty cell: it fills, and its name key is subscribed
  // with the next batch, 60 ms after the first.
  r.fake.setClip(1, 2, Json{{"path", "D:\\Media\\b.mov"}, {"name", "B"}});
  ASSERT_TRUE(r.until([&] { return !r.changeList().empty() && r.changeList().back().filled; }));
  EXPECT_EQ(r.subsSent(), 5u);
  ASSERT_TRUE(r.clock.waitForSleeper(60ms));
  r.clock.advance(60ms);
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 6; }));
  EXPECT_EQ(r.fake.subscriptions().back(), namePath(1, 2));
  ASSERT_TRUE(r.until([&] {
    auto v = r.deck.view(0, 0);
    return v.cells.size() == 3 && v.cells[1].name == "B";
  }));

  // Resolume answered by position: the mode timer keeps "path".
  ASSERT_TRUE(r.clock.waitForSleeper(6s));
  r.clock.advance(6s);
  ASSERT_TRUE(r.until([&] {
    auto s = r.clock.sleepers();
    return std::find(s.begin(), s.end(), Duration(6s)) == s.end();
  }));
  EXPECT_EQ(r.w.stats().mode, "path");
  EXPECT_EQ(r.subsSent(), 6u);
}

TEST(Watcher, SubscribesInBatchesOfFortySixtyMillisecondsApart) {
  Json clips = Json::array();
  for (int i = 0; i < 50; ++i) clips.push_back(Json{{"path", "D:\\Media\\" + std::to_string(i) + ".mov"}});
  WatcherRig r(Json{{"layers", Json::array({Json{{"clips", clips}}})}});
  r.run();
  for (size_t sent : {40u, 80u, 100u}) {
    ASSERT_TRUE(r.until([&] { return r.subsSent() >= sent; })) << sent;
    // The subscriber now pauses before the next batch; nothing more goes out.
    if (sent < 100) {
      ASSERT_TRUE(r.clock.waitForSleeper(60ms));
      EXPECT_EQ(r.subsSent(), sent);
      r.clock.advance(60ms);
    }
  }
  EXPECT_EQ(r.subsSent(), 100u);
  auto subs = r.fake.subscriptions();
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(std::unique(subs.begin(), subs.end()), subs.end());
  ASSERT_TRUE(r.until([&] { return r.w.stats().subs == 100; }));
}

TEST(Watcher, SwitchesToIdSubscriptionsWhenPositionsGetNoAnswer) {
  WatcherRig r(smallShow());
  r.fake.ignorePathSubscriptions(true);
  r.run();
  ASSERT_TRUE(r.until([&] { return r.w.stats().subs == 5; }));
  // Both the mode timer and the pause after the first batch must be under way before
  // the clock moves: a pause begun after the move would never end.
  ASSERT_TRUE(r.clock.waitForSleeper(6s));
  ASSERT_TRUE(r.clock.waitForSleeper(60ms));
  r.clock.advance(6s);
  std::vector<std::string> byId = {byIDPath(r.fake.paramID(1, 1, "connected")), byIDPath(r.fake.paramID(1, 1, "name")),
                                   byIDPath(r.fake.paramID(1, 2, "connected")),
                                   byIDPath(r.fake.paramID(2, 1, "connected")), byIDPath(r.fake.paramID(2, 1, "name"))};
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 10; }));
  auto subs = r.fake.subscriptions();
  EXPECT_EQ(std::vector<std::string>(subs.begin() + 5, subs.end()), byId);
  EXPECT_EQ(r.w.stats().mode, "id");
  ASSERT_TRUE(r.until([&] { return r.w.stats().states == 3; }));
  auto logs = r.logLines();
  EXPECT_TRUE(contains(logs, "theo dõi Resolume realtime: Resolume không trả lời đăng ký theo vị trí ô — theo dõi "
                             "theo id thông số"));

  // Updates now come by id.
  r.fake.setParam(1, 1, "connected", "Connected");
  ASSERT_TRUE(r.until([&] { return r.deck.view(0, 0).cells.at(0).on; }));
}

TEST(Watcher, MessagesThatAreAppliedCountedOrDropped) {
  WatcherRig r(smallShow());
  r.fake.ignorePathSubscriptions(true);
  r.run();
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 5; }));
  auto conn11 = std::to_string(r.fake.paramID(1, 1, "connected"));
  auto conn12 = std::to_string(r.fake.paramID(1, 2, "connected"));
  for (const std::string& m : std::vector<std::string>{
           // A reply about an empty cell that stays empty: counted, no hook.
           R"({"type":"parameter_subscribed","id":)" + conn12 + R"(,"path":"x","value":"Empty"})",
           // No id, but the path names a known parameter id.
           R"({"type":"parameter_update","path":"/parameter/by-id/)" + conn11 + R"(","value":"Connected"})",
           R"({"type":"parameter_update","id":)" + conn11 + R"(,"value":5})",
           R"({"type":"sources_update","id":)" + conn11 + R"(,"value":"Empty"})",
           std::string(R"({"error":"no such parameter","path":"/composition/x"})"),
           std::string(R"({"error":"","value":"Empty"})"),
           std::string(R"({"layers": 5})"),
           std::string("not json"),
           R"({"type":"parameter_update","path":"/composition/layers/2/clips/1/connected","value":"Connected"})",
       })
    r.fake.broadcast(m);
  ASSERT_TRUE(r.until([&] { return r.deck.view(0, 0).cells.at(1).on; }));
  auto st = r.w.stats();
  EXPECT_EQ(st.replies, 1);
  EXPECT_EQ(st.states, 1);
  EXPECT_EQ(st.updates, 2);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(st.sample, R"({"error":"no such parameter","path":"/composition/x"})");
  auto cells = r.deck.view(0, 0).cells;
  EXPECT_TRUE(cells.at(0).on);
  EXPECT_EQ(cells.size(), 2u);  // cell 1·2 stayed empty
  auto changes = r.changeList();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].liveChanged && changes[0].layer == 1 && changes[0].clip == 1);
  EXPECT_TRUE(changes[1].liveChanged && changes[1].layer == 2);
  auto logs = r.logLines();
  EXPECT_TRUE(contains(logs, std::string("theo dõi Resolume realtime: Resolume báo lỗi ") +
                                 R"({"error":"no such parameter","path":"/composition/x"})"));
}

TEST(Watcher, FollowAndASecondComposition) {
  WatcherRig r(smallShow());
  r.w.follow({1, 2});  // no session: nothing
  r.run();
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 5; }));
  int64_t id = r.fake.paramID(1, 1, "connected");
  ASSERT_TRUE(r.clock.waitForSleeper(60ms));
  r.w.follow({id});
  r.clock.advance(60ms);
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 6; }));
  ASSERT_TRUE(r.clock.waitForSleeper(60ms));
  r.w.follow({id});
  r.clock.advance(60ms);
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 7; }));
  auto subs = r.fake.subscriptions();
  EXPECT_EQ(subs[5], byIDPath(id));
  EXPECT_EQ(subs[6], byIDPath(id));

  // A clip in the empty cell, then the whole composition again: it is reloaded and
  // only keys not sent yet in this session go out.
  r.fake.setClip(1, 2, Json{{"path", "D:\\Media\\b.mov"}});
  ASSERT_TRUE(r.until([&] { return r.changeList().size() >= 1; }));
  r.fake.pushComposition();
  ASSERT_TRUE(r.until([&] { return r.deck.view(0, 0).shape == 2; }));
  ASSERT_TRUE(r.clock.waitForSleeper(60ms));
  r.clock.advance(60ms);
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 8; }));
  EXPECT_EQ(r.fake.subscriptions().back(), namePath(1, 2));
  EXPECT_EQ(r.loads, 2);
  auto h = r.clock.history();
  EXPECT_EQ(std::count(h.begin(), h.end(), Duration(6s)), 1);
}

TEST(Watcher, BacksOffDoublingToAMinuteAndLogsTheFirstFailureOnly) {
  WatcherRig r(smallShow(), false);
  r.run();
  EXPECT_EQ(r.nthWait(1), 2s);
  auto logs = r.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("theo dõi Resolume realtime: Resolume ở 127.0.0.1:", 0), 0u) << logs[0];
  EXPECT_TRUE(endsWith(logs[0], " từ chối kết nối — thử lại sau 2s")) << logs[0];
  r.clock.advance(2s);
  size_t n = 2;
  for (Duration want : {4s, 8s, 16s, 32s, 64s, 64s}) {
    EXPECT_EQ(r.nthWait(n++), want);
    r.clock.advance(want);
  }
  EXPECT_EQ(r.nthWait(n), 64s);
  EXPECT_EQ(r.logLines().size(), 1u);

  // Resolume comes back; a session that lasted over a minute starts the series anew.
  r.fake.start();
  r.clock.advance(64s);
  // Resolume's answers are taken before the clock moves on: a minute in which none
  // was taken would rightly switch the watcher to subscriptions by id.
  ASSERT_TRUE(r.until([&] { return r.fake.openSessions() == 1 && r.subsSent() == 5 && r.w.stats().states > 0; }));
  r.clock.advance(61s);
  r.fake.dropSessions();
  ASSERT_TRUE(r.until([&] { return r.logLines().size() >= 3; }));
  EXPECT_TRUE(endsWith(r.logLines().back(), " — thử lại sau 2s")) << join(r.logLines(), "\n");
  EXPECT_EQ(r.clock.history().back(), 2s);
}

TEST(Watcher, ARefusedUpgradeWaitsFiveMinutesUnlessKicked) {
  WatcherRig r(smallShow());
  r.fake.refuseUpgrade(404);
  r.run();
  EXPECT_EQ(r.nthWait(1), 300s);
  auto logs = r.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "theo dõi Resolume realtime: Resolume này chưa có websocket (cần 7.8 trở lên) — thử lại sau 5m0s");
  r.w.kick();
  EXPECT_EQ(r.nthWait(2), 300s);
  EXPECT_EQ(r.logLines().size(), 1u);
  auto refused = r.fake.requests();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].status, 404);

  r.fake.refuseUpgrade(0);
  r.w.kick();
  ASSERT_TRUE(r.until([&] { return r.fake.upgrades() == 1; }));
}

TEST(Watcher, KickEndsTheSessionAndANewOneStartsAtOnce) {
  WatcherRig r(smallShow());
  r.run();
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 5; }));
  r.w.kick();
  // No clock movement: the wake-up left by the kick ends the pause.
  ASSERT_TRUE(r.until([&] { return r.fake.upgrades() == 2 && r.fake.openSessions() == 1; }));
  ASSERT_TRUE(r.until([&] { return r.subsSent() == 10; }));
  // Counters are per session: the second one counts its own five.
  EXPECT_TRUE(r.until([&] { return r.w.stats().subs == 5; }));
}

TEST(Watcher, StaysIdleWhileDisabled) {
  WatcherRig r(smallShow());
  std::atomic<bool> enabled{false};
  r.w.enabled = [&] { return enabled.load(); };
  r.deck.setLive(true);
  r.run();
  EXPECT_EQ(r.nthWait(1), 3s);
  EXPECT_FALSE(r.deck.live());
  EXPECT_EQ(r.fake.upgrades(), 0);
  enabled = true;
  r.clock.advance(3s);
  ASSERT_TRUE(r.until([&] { return r.fake.upgrades() == 1; }));
}

}  // namespace
}  // namespace cuebolt::resolume
