// A file sent to this node lands in the clip cells of its (fake) Resolume: the cells
// it goes to, the holds before the replacement, the locks and live clips met on the
// way, Resolume's failures, and the undo.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "fakes/manual_clock.h"
#include "match/names.h"
#include "node/state/store.h"
#include "pair_rig.h"
#include "place_rig.h"

namespace cuebolt::test {
namespace {

using node::Pin;

// Layer 1: "30.1 Intro", "30.2 Verse" (on air), an empty cell. Layer 2: an empty
// cell, the intro's file under another clip name, "30.1 Other".
Json deck(const fs::path& show) {
  size_t body = 1000;  // each old file of its own content
  for (const char* f : {"30.1 Intro.mov", "30.2 Verse.mov", "30.1 Other.mov"})
    writeFileAtomic(show / f, mov::video("DXD3", 1920, 1080, body += 100));
  auto at = [&](const char* f) { return (show / f).string(); };
  return Json::array({
      {{"name", "Songs"},
       {"clips", Json::array({{{"path", at("30.1 Intro.mov")}, {"name", "30.1 Intro"}},
                              {{"path", at("30.2 Verse.mov")}, {"name", "30.2 Verse"}, {"connected", "Connected"}},
                              Json::object()})}},
      {{"name", "More"},
       {"clips", Json::array({Json::object(), {{"path", at("30.1 Intro.mov")}, {"name", "Mở đầu"}},
                              {{"path", at("30.1 Other.mov")}, {"name", "30.1 Other"}}})}},
  });
}

// A DXV file of the composition's picture size, different from every old file.
std::string freshDxv() { return mov::video("DXD3", 1920, 1080, 6000); }

std::vector<std::string> labels(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Placement, PinnedFileReplacesItsCellAndItsUndoOutlivesARestart) {
  PlaceRig r(deck);
  ASSERT_TRUE(r.indexed());
  const std::string old = (r.show / "30.1 Other.mov").string();
  auto job = r.send({r.file(r.src, "Cảnh mở.mov", freshDxv())}, Pin{2, 3});
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
  auto it = r.item(job.id);
  EXPECT_EQ(it.slots, labels({"L2·C3"}));
  EXPECT_EQ(r.opens(2, 3), 1);
  EXPECT_EQ(r.playing(2, 3), it.newPath);
  EXPECT_TRUE(r.logged("đã thay L2·C3 → " + match::baseName(it.newPath)));
  ASSERT_EQ(it.old.size(), 1u);
  EXPECT_EQ(it.old[0].path, old);
  // The undo record is on disk at once, not only at the next periodic save: a store
  // read from the folder now, as after a crash, holds it.
  {
    node::Store disk(r.home.path());
    const bool stored = disk.read(job.id, [&](const node::JobRec& rec) {
      ASSERT_EQ(rec.work.size(), 1u);
      ASSERT_TRUE(rec.work[0]);
      ASSERT_EQ(rec.work[0]->applied.size(), 1u);
      EXPECT_EQ(rec.work[0]->applied[0].oldPath, old);
    });
    EXPECT_TRUE(stored);
  }

  r.restart();
  ASSERT_TRUE(r.indexed());
  ASSERT_EQ(r.work(job.id).applied.size(), 1u);
  r.n->jobs().command(job.id, 0, "undo", "");
  ASSERT_TRUE(r.waitPhase(job.id, "undone")) << r.item(job.id).msg;
  EXPECT_EQ(r.item(job.id).msg, "đã trả file cũ về L2·C3");
  EXPECT_EQ(r.playing(2, 3), old);
  EXPECT_TRUE(r.work(job.id).applied.empty());
}

TEST(Placement, SongNumberFindsItsCellsAndTheCellsOfTheSameOldFile) {
  struct Case {
    bool noSameFile;
    std::vector<std::string> slots;
  } cases[] = {{false, labels({"L1·C1", "L2·C2"})}, {true, labels({"L1·C1"})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noSameFile);
    PlaceRig r(deck, [&](node::Config& cfg) { cfg.noSameFile = c.noSameFile; });
    ASSERT_TRUE(r.indexed());
    auto job = r.send({r.file(r.src, "30.1 Intro.mov", freshDxv())});
    ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
    const auto it = r.item(job.id);
    EXPECT_EQ(it.slots, c.slots);
    EXPECT_EQ(r.playing(1, 1), it.newPath);
    EXPECT_EQ(r.playing(2, 2) == it.newPath, !c.noSameFile);
    EXPECT_EQ(r.opens(2, 3), 0);
  }
}

// Whether the placer has begun its n-th re-check wait on the clock and waits there
// now: each wait after the first means one more look found nothing changed.
bool pollsSeen(const fakes::ManualClock& clock, size_t n) {
  return eventually([&] { return clock.history().size() == n && clock.pending().size() == 1; }, 20s);
}

TEST(Placement, AmbiguousNameWaitsForAChoiceAndUnknownNameIsSkipped) {
  PlaceRig r(deck);
  ASSERT_TRUE(r.indexed());
  auto job = r.send({r.file(r.src, "30.1 Something.mov", freshDxv()), r.file(r.src, "99 Không có.mov", freshDxv())});

  ASSERT_TRUE(eventually([&] { return r.item(job.id, 1).phase == "skip"; }, 20s)) << r.item(job.id, 1).msg;
  EXPECT_TRUE(r.item(job.id, 1).msg.ends_with(" trong deck máy này")) << r.item(job.id, 1).msg;
  EXPECT_TRUE(r.work(job.id, 1).localPath.empty());  // never received

  ASSERT_TRUE(r.waitPhase(job.id, "choose")) << r.item(job.id).msg;
  auto it = r.item(job.id);
  EXPECT_TRUE(it.msg.ends_with(" — chọn clip cần thay")) << it.msg;
  ASSERT_GE(it.cands.size(), 2u);
  const auto other = std::find_if(it.cands.begin(), it.cands.end(),
                                  [](const node::Cand& c) { return c.name == "30.1 Other"; });
  ASSERT_NE(other, it.cands.end());
  EXPECT_EQ(r.opens(1, 1) + r.opens(2, 3), 0);

  r.n->jobs().command(job.id, 0, "choose", "keys:\n" + other->key);
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
  EXPECT_EQ(r.item(job.id).slots, labels({"L2·C3"}));
  EXPECT_EQ(r.opens(2, 3), 1);
  EXPECT_EQ(r.opens(1, 1) + r.opens(2, 2), 0);
}

TEST(Placement, MachineLockHoldsTheItemUntilTheUnlock) {
  fakes::ManualClock clock;  // outlives the node that waits on it
  PlaceRig r(deck, [](node::Config& c) { c.locked = true; });
  r.n->placer().timing.lockPoll = 1s;  // as in production
  r.n->placer().timing.pollClock = &clock;
  ASSERT_TRUE(r.indexed());
  auto job = r.send({r.file(r.src, "x.mov", freshDxv())}, Pin{1, 1});
  ASSERT_TRUE(r.waitPhase(job.id, "locked"));
  EXPECT_EQ(r.item(job.id).msg, "máy này đang khoá thay file — sẽ thay khi mở khoá");
  // A period later the lock is looked at again, found on, and waited on anew.
  ASSERT_TRUE(pollsSeen(clock, 1));
  clock.advance(1s);
  ASSERT_TRUE(pollsSeen(clock, 2)) << r.item(job.id).phase;
  EXPECT_EQ(r.item(job.id).phase, "locked");
  EXPECT_EQ(r.opens(1, 1), 0);
  // The unlock lets it go on at the next look; how soon the replacement ends is not
  // this test's matter (an instrumented build on a loaded machine needs seconds).
  r.configure([](node::Config& c) { c.locked = false; });
  clock.advance(1s);
  EXPECT_TRUE(r.waitPhase(job.id, "done", 20s)) << r.item(job.id).msg;
}

TEST(Placement, LockedCellsAreLeftOutAndListed) {
  struct Case {
    std::optional<Pin> pin;
    int lockedClip;  // on layer 2
    std::string phase, msg;
    std::vector<std::string> slots;
  } cases[] = {
      {std::nullopt, 2, "done", "ô đang khoá: L2·C2", labels({"L1·C1"})},
      {Pin{2, 3}, 3, "skip", "ô đang khoá: L2·C3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    PlaceRig r(deck, [&](node::Config& cfg) { cfg.lockedSlots = {node::slotKey(2, c.lockedClip)}; });
    ASSERT_TRUE(r.indexed());
    auto job = r.send({r.file(r.src, "30.1 Intro.mov", freshDxv())}, c.pin);
    ASSERT_TRUE(r.waitPhase(job.id, c.phase)) << r.item(job.id).msg;
    EXPECT_EQ(r.item(job.id).msg, c.msg);
    EXPECT_EQ(r.item(job.id).slots, c.slots);
    EXPECT_EQ(r.opens(2, c.lockedClip), 0);
  }
}

TEST(Placement, LiveCellFollowsThePolicyAndForceReplacesAtOnce) {
  for (std::string policy : {"skip", "now"}) {
    SCOPED_TRACE(policy);
    PlaceRig r(deck, [&](node::Config& c) { c.livePolicy = policy; });
    ASSERT_TRUE(r.indexed());
    auto job = r.send({r.file(r.src, "30.2 Verse.mov", freshDxv())});
    if (policy == "skip") {
      ASSERT_TRUE(r.waitPhase(job.id, "skip")) << r.item(job.id).phase << " " << r.item(job.id).msg;
      EXPECT_EQ(r.item(job.id).msg, "bỏ qua vì đang phát: L1·C2");
      EXPECT_EQ(r.opens(1, 2), 0);
    } else {
      ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
      EXPECT_EQ(r.opens(1, 2), 1);
    }
  }

  PlaceRig r(deck, [](node::Config& c) { c.livePolicy = "wait"; });
  ASSERT_TRUE(r.indexed());
  auto job = r.send({r.file(r.src, "30.2 Verse.mov", freshDxv())});
  ASSERT_TRUE(r.waitPhase(job.id, "waitlive")) << r.item(job.id).msg;
  EXPECT_EQ(r.item(job.id).msg, "L1·C2 đang phát trên màn hình — sẽ thay ngay khi clip tắt");
  // Each re-check writes the state again: the other machines see it is still waiting.
  const uint64_t seq = r.item(job.id).seq;
  ASSERT_TRUE(eventually([&] { return r.item(job.id).seq >= seq + 2; }, 5s));
  EXPECT_EQ(r.item(job.id).phase, "waitlive");
  EXPECT_EQ(r.opens(1, 2), 0);
  r.n->jobs().command(job.id, -1, "force", "");
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
  EXPECT_EQ(r.opens(1, 2), 1);
  EXPECT_TRUE(r.work(job.id).force);
}

TEST(Placement, MediaCheckHoldsTheFileUntilApply) {
  const std::string full = mov::video("DXD3", 1920, 1080, 6000);
  struct Case {
    const char* what;
    std::string data;
    std::string msg;
  } cases[] = {
      {"another picture size", mov::video("DXD3", 1280, 720), "khác file cũ — kiểm tra rồi bấm Áp dụng"},
      {"cut short", full.substr(0, 300),
       "file mới không đọc được — KHÔNG thay. Kiểm tra file (render lại / chép lại)"},
      {"not DXV, not approved", mov::video("avc1", 1920, 1080),
       "không phải DXV .mov — hỏi trước: bấm Áp dụng nếu muốn thay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceRig r(deck);
    ASSERT_TRUE(r.indexed());
    auto job = r.send({r.file(r.src, "30.1 Intro.mov", c.data)});
    ASSERT_TRUE(r.waitPhase(job.id, "ready")) << r.item(job.id).msg;
    const auto it = r.item(job.id);
    EXPECT_EQ(it.msg, c.msg);
    EXPECT_EQ(it.slots, labels({"L1·C1", "L2·C2"}));
    EXPECT_FALSE(it.diff.empty());
    EXPECT_EQ(r.opens(1, 1), 0);
    r.n->jobs().command(job.id, -1, "apply", "");
    ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
    EXPECT_EQ(r.opens(1, 1), 1);
  }
}

TEST(Placement, ResolumeFailuresAreRetriedWithinTheBudgetAndNeverEndDone) {
  const std::string open = "/composition/layers/1/clips/1/open";
  struct Case {
    const char* what;
    int status, times;
    std::string phase;
  } cases[] = {
      {"two passing 500s", 500, 2, "done"},
      {"500 for ever", 500, -1, "error"},
      {"a refusal", 400, -1, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceRig r(deck);
    ASSERT_TRUE(r.indexed());
    r.fake->addFault(fakes::Fault{.method = "POST", .path = open + "*", .status = c.status, .times = c.times});
    auto job = r.send({r.file(r.src, "x.mov", freshDxv())}, Pin{1, 1});
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually(
        [&] {
          auto ph = r.item(job.id).phase;
          if (seen.empty() || seen.back() != ph) seen.push_back(ph);
          return ph == "done" || ph == "error";
        },
        60s));
    EXPECT_EQ(r.item(job.id).phase, c.phase) << r.item(job.id).msg;
    if (c.phase == "error") {
      EXPECT_EQ(std::find(seen.begin(), seen.end(), "done"), seen.end());
      EXPECT_TRUE(r.item(job.id).msg.starts_with("L1·C1: ")) << r.item(job.id).msg;
      EXPECT_TRUE(r.item(job.id).slots.empty());
      EXPECT_TRUE(r.work(job.id).applied.empty());
      EXPECT_EQ(r.playing(1, 1), (r.show / "30.1 Intro.mov").string());
    } else {
      EXPECT_EQ(r.opens(1, 1), 3);
    }
  }
}

TEST(Placement, UndoGoesNewestFirstAndLeavesOthersChangesAlone) {
  PlaceRig r(deck);
  ASSERT_TRUE(r.indexed());
  const std::string old = (r.show / "30.1 Intro.mov").string();
  auto two = r.send({r.file(r.src, "30.1 Intro.mov", freshDxv())});
  auto empty = r.send({r.file(r.src, "y.mov", freshDxv())}, Pin{1, 3});
  ASSERT_TRUE(r.waitPhase(two.id, "done")) << r.item(two.id).msg;
  ASSERT_TRUE(r.waitPhase(empty.id, "done")) << r.item(empty.id).msg;

  r.fake->clearLog();
  r.n->jobs().command(two.id, -1, "undo", "");
  r.n->jobs().command(empty.id, 0, "undo", "");
  ASSERT_TRUE(r.waitPhase(two.id, "undone")) << r.item(two.id).msg;
  ASSERT_TRUE(r.waitPhase(empty.id, "undone")) << r.item(empty.id).msg;
  EXPECT_EQ(r.item(two.id).msg, "đã trả file cũ về L2·C2, L1·C1");
  EXPECT_EQ(r.item(empty.id).msg, "đã xoá clip vừa thêm, ô trống lại: L1·C3");
  EXPECT_EQ(r.playing(1, 1), old);
  EXPECT_EQ(r.playing(2, 2), old);
  EXPECT_EQ(r.playing(1, 3), "");
  std::vector<std::string> opened;
  for (const auto& q : r.fake->requests())
    if (q.method == "POST" && q.path.ends_with("/open")) opened.push_back(q.path);
  ASSERT_GE(opened.size(), 2u);
  EXPECT_EQ(opened.front(), "/composition/layers/2/clips/2/open");
  EXPECT_EQ(opened.back(), "/composition/layers/1/clips/1/open");

  // Nothing left to undo.
  r.n->placer().undoItem(Context::background(), two.id, 0, false);
  EXPECT_EQ(r.item(two.id).phase, "undone");
  EXPECT_EQ(r.item(two.id).msg, "không có gì để hoàn tác");

  // Someone put another clip into the cell since: it counts as undone and stays.
  auto again = r.send({r.file(r.src, "z.mov", freshDxv())}, Pin{1, 1});
  ASSERT_TRUE(r.waitPhase(again.id, "done")) << r.item(again.id).msg;
  const std::string theirs = (r.show / "30.2 Verse.mov").string();
  r.fake->setClip(1, 1, Json{{"path", theirs}, {"name", "Của người khác"}});
  r.fake->clearLog();
  r.n->jobs().command(again.id, 0, "undo", "");
  ASSERT_TRUE(r.waitPhase(again.id, "undone")) << r.item(again.id).msg;
  EXPECT_EQ(r.playing(1, 1), theirs);
  // Nothing went to that cell, and the item does not claim otherwise (the file
  // had gone into L2·C2 as well, which holds it still).
  EXPECT_EQ(r.opens(1, 1), 0);
  EXPECT_EQ(r.item(again.id).msg, "đã trả file cũ về L2·C2 · để nguyên vì ô đã có file khác: L1·C1");
}

TEST(Placement, UndoWaitsForALiveClipEvenUnderSkipUnlessForced) {
  fakes::ManualClock clock;  // outlives the node that waits on it
  PlaceRig r(deck, [](node::Config& c) { c.livePolicy = "now"; });
  r.n->placer().timing.pollClock = &clock;
  ASSERT_TRUE(r.indexed());
  auto job = r.send({r.file(r.src, "30.2 Verse.mov", freshDxv())});
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
  r.configure([](node::Config& c) { c.livePolicy = "skip"; });
  r.fake->setParam(1, 2, "connected", "Connected");

  r.n->jobs().command(job.id, 0, "undo", "yes");  // only "force" forces
  ASSERT_TRUE(r.waitPhase(job.id, "waitlive")) << r.item(job.id).msg;
  EXPECT_EQ(r.item(job.id).msg, "L1·C2 đang phát — chờ clip tắt để hoàn tác");
  // A period later the clip is read again, found live, and waited on anew.
  ASSERT_TRUE(pollsSeen(clock, 1));
  clock.advance(r.n->placer().timing.livePoll);
  ASSERT_TRUE(pollsSeen(clock, 2)) << r.item(job.id).phase;
  EXPECT_EQ(r.item(job.id).phase, "waitlive");
  EXPECT_NE(r.playing(1, 2), (r.show / "30.2 Verse.mov").string());

  r.n->jobs().command(job.id, 0, "undo", "force");
  ASSERT_TRUE(r.waitPhase(job.id, "undone")) << r.item(job.id).msg;
  EXPECT_EQ(r.playing(1, 2), (r.show / "30.2 Verse.mov").string());
}

TEST(Placement, AnUndoCutShortByAStopGoesOnAtTheNextStartAndNeverPutsTheFileBack) {
  PlaceRig r(deck, [](node::Config& c) { c.livePolicy = "now"; });
  ASSERT_TRUE(r.indexed());
  const std::string old = (r.show / "30.2 Verse.mov").string();
  auto job = r.send({r.file(r.src, "30.2 Verse.mov", freshDxv())});
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;
  const std::string placed = r.item(job.id).newPath;
  r.configure([](node::Config& c) { c.livePolicy = "wait"; });
  r.fake->setParam(1, 2, "connected", "Connected");
  r.n->jobs().command(job.id, 0, "undo", "");
  ASSERT_TRUE(r.waitPhase(job.id, "waitlive")) << r.item(job.id).msg;

  ASSERT_TRUE(r.work(job.id).undoing);
  r.restart();
  ASSERT_TRUE(r.indexed());
  // The undo waits again for the clip; the item does not run and place its file anew.
  ASSERT_TRUE(r.waitPhase(job.id, "waitlive")) << r.item(job.id).phase << " " << r.item(job.id).msg;
  EXPECT_EQ(r.item(job.id).msg, "L1·C2 đang phát — chờ clip tắt để hoàn tác");
  EXPECT_EQ(r.opens(1, 2), 1);
  EXPECT_EQ(r.playing(1, 2), placed);

  r.fake->setParam(1, 2, "connected", "Disconnected");
  ASSERT_TRUE(r.waitPhase(job.id, "undone")) << r.item(job.id).msg;
  EXPECT_EQ(r.playing(1, 2), old);
  EXPECT_FALSE(r.work(job.id).undoing);
  r.restart();
  ASSERT_TRUE(r.indexed());
  // The start takes up what it finds unfinished before it returns: once nothing
  // runs, an undone item that was taken up again would have shown it.
  ASSERT_TRUE(eventually([&] { return r.n->receiver().runningCount() == 0; }, 20s));
  EXPECT_EQ(r.item(job.id).phase, "undone");
  EXPECT_EQ(r.playing(1, 2), old);
}

TEST(Placement, AnUndoThatWaitedForResolumeRunsOnce) {
  PlaceRig r(deck);
  ASSERT_TRUE(r.indexed());
  const std::string old = (r.show / "30.1 Other.mov").string();
  auto job = r.send({r.file(r.src, "x.mov", freshDxv())}, Pin{2, 3});
  ASSERT_TRUE(r.waitPhase(job.id, "done")) << r.item(job.id).msg;

  // Reading the cell fails: the undo waits for Resolume, which goes away and comes
  // back meanwhile.
  r.n->placer().timing.afterOnline = 3s;
  r.fake->addFault(fakes::Fault{.method = "GET", .path = "/composition/layers/2/clips/3", .status = 500, .times = 3});
  r.n->jobs().command(job.id, 0, "undo", "");
  ASSERT_TRUE(r.waitPhase(job.id, "noresolume")) << r.item(job.id).msg;
  const int port = r.fake->port();
  r.fake->closePort();
  ASSERT_TRUE(eventually([&] { return !r.n->res().online(); }, 5s));
  r.fake->start("127.0.0.1", port);
  ASSERT_TRUE(eventually([&] { return r.n->res().online(); }, 5s));

  ASSERT_TRUE(r.waitPhase(job.id, "undone")) << r.item(job.id).msg;
  EXPECT_EQ(r.playing(2, 3), old);
  // A second run, started when Resolume came back, would keep the item's task busy
  // or waiting for its turn until it ended.
  ASSERT_TRUE(eventually([&] { return r.n->receiver().runningCount() == 0; }, 20s));
  EXPECT_EQ(r.item(job.id).phase, "undone");
  EXPECT_EQ(r.item(job.id).msg, "đã trả file cũ về L2·C3");  // not a second run's
  EXPECT_EQ(r.playing(2, 3), old);
}

TEST(Placement, CommandsReachTheMachineThatOwnsTheItem) {
  TempDir showDir;
  const std::string old = (showDir / "old.mov").string();
  writeFileAtomic(old, mov::video("DXD3", 1920, 1080));
  fakes::FakeResolume fake(Json{{"layers", Json::array({{{"name", "L"}, {"clips", {{{"path", old}}}}}})}});
  fake.refuseUpgrade(404);
  const int port = fake.start();
  PairRig p([&](char side, node::Config& c) {
    c.useResolume = side == 'b';
    c.resolumePort = port;
    c.resolumeHost = "127.0.0.1";
    c.noRealtime = true;
    c.autoApply = false;
  });
  ASSERT_TRUE(p.joined());
  TempDir src;
  const std::string path = (src / "new.mov").string();
  writeFileAtomic(path, mov::video("DXD3", 1920, 1080, 6000));
  node::JobRequest req;
  req.paths = {path};
  req.targets = std::vector<std::string>{p.b.id()};
  req.self = false;
  req.pin = Pin{1, 1};
  auto job = p.a.n->jobs().createJob(req);
  auto item = [&] { return p.b.n->store().getItem(job.id, p.b.id(), 0).value_or(node::Item{}); };
  ASSERT_TRUE(eventually([&] { return item().phase == "ready"; }, 60s)) << item().msg;
  EXPECT_EQ(item().msg, "đã nhận — bấm Áp dụng để thay");

  auto cmd = [&](const std::string& action) {
    return pagePost(p.a.port, "/ui/cmd",
                    dumpJSON(Json{{"node", p.b.id()}, {"job", job.id}, {"idx", 0}, {"action", action}}));
  };
  ASSERT_EQ(cmd("apply").status, 200);
  ASSERT_TRUE(eventually([&] { return item().phase == "done"; }, 30s)) << item().msg;
  EXPECT_EQ(item().slots, labels({"L1·C1"}));
  // The origin sees the state the owner pushed.
  EXPECT_TRUE(eventually(
      [&] { return p.a.n->store().getItem(job.id, p.b.id(), 0).value_or(node::Item{}).phase == "done"; }, 20s));

  ASSERT_EQ(cmd("undo").status, 200);
  ASSERT_TRUE(eventually([&] { return item().phase == "undone"; }, 30s)) << item().msg;
  EXPECT_EQ(fake.clip(1, 1)["video"]["fileinfo"]["path"], old);
}

}  // namespace
}  // namespace cuebolt::test
