// The manager follows the live deck: cell changes, delayed re-reads of one cell,
// and the deck view of pages and peers from the mirror or from the last scan.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "match/index.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

using resolume::Change;


Change filled(int layer, int clip) { return Change{.layer = layer, .clip = clip, .filled = true}; }

std::optional<match::Slot> slotAt(ResRig& r, int layer, int clip) {
  for (auto& s : r.res().slots())
    if (s.layer == layer && s.clip == clip) return s;
  return std::nullopt;
}

TEST(ResDeck, ABurstOfChangesToOneCellLeadsToOneReadAfterTheLast) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  const std::string cell = "/composition/layers/2/clips/1";
  r.fake.setClip(2, 1, Json{{"path", "/media/40.1 New.mov"}, {"name", "40.1 New"}});

  r.res().deckChanged(filled(2, 1));
  ASSERT_TRUE(eventually([&] { return r.napsOf(400ms) == 1 && r.sleeping(400ms); }));
  r.clock.advance(300ms);
  r.res().deckChanged(filled(2, 1));  // the timer waits 400 ms again from here
  ASSERT_TRUE(eventually([&] { return r.napsOf(400ms) == 2 && r.sleeping(400ms); }));
  r.clock.advance(300ms);
  r.res().deckChanged(filled(2, 1));
  ASSERT_TRUE(eventually([&] { return r.napsOf(400ms) == 3 && r.sleeping(400ms); }));
  EXPECT_EQ(r.reads(cell), 0);
  r.clock.advance(400ms);
  ASSERT_TRUE(eventually([&] { return slotAt(r, 2, 1).has_value(); }));
  EXPECT_EQ(r.reads(cell), 1);
  EXPECT_EQ(r.napsOf(400ms), 3);
  auto s = *slotAt(r, 2, 1);
  EXPECT_EQ(s.name, "40.1 New");
  EXPECT_EQ(s.path, "/media/40.1 New.mov");
  auto res = r.res().resolve(Context::background(), "40.1 New.mov", {});
  EXPECT_EQ(res.result.kind, "match");

  // Now a camera: the cell holds no file and leaves the index.
  r.fake.setClip(2, 1, Json{{"source", "Camera 2"}});
  r.res().deckChanged(filled(2, 1));
  ASSERT_TRUE(eventually([&] { return r.napsOf(400ms) == 4 && r.sleeping(400ms); }));
  r.clock.advance(400ms);
  ASSERT_TRUE(eventually([&] { return !slotAt(r, 2, 1).has_value(); }));
  EXPECT_EQ(r.reads(cell), 2);
}

TEST(ResDeck, EmptiedAndOnAirChangesNeedNoRequest) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  size_t before = r.fake.requests().size();
  ASSERT_TRUE(slotAt(r, 1, 2)->live);
  r.res().deckChanged(Change{.layer = 1, .clip = 2, .liveChanged = true});
  EXPECT_FALSE(slotAt(r, 1, 2)->live);
  r.res().deckChanged(Change{.layer = 1, .clip = 2, .liveChanged = true});
  EXPECT_TRUE(slotAt(r, 1, 2)->live);

  r.res().deckChanged(Change{.layer = 1, .clip = 1, .emptied = true});
  EXPECT_FALSE(slotAt(r, 1, 1).has_value());
  // "30.1 Intro" still sits in layer 2.
  auto res = r.res().resolve(Context::background(), "30.1 Intro.mov", {});
  ASSERT_EQ(res.result.kind, "match");
  EXPECT_EQ(res.result.slots().size(), 1u);
  EXPECT_EQ(r.fake.requests().size(), before);
}

TEST(ResDeck, ViewComesFromTheLastScanWhileTheMirrorIsNotCurrent) {
  Json fixture = show();
  fixture["layers"].push_back(Json{{"name", "Cam"}, {"clips", Json::array({Json{{"source", "Camera"}}})}});
  ResRig r(fixture, {.websocket = false, .noRealtime = true});
  scanned(r);
  const int port = r.n->port();
  const std::string group = r.n->cfg().get().group;

  auto full = peerGet(port, "/api/v1/deck", group);
  ASSERT_EQ(full.status, 200) << full.body;
  auto v = full.json();
  const int64_t t = v["version"];
  EXPECT_EQ(t, r.res().status().index.at);
  EXPECT_EQ(v["shape"], t);
  EXPECT_EQ(v["at"], t);
  EXPECT_EQ(v["full"], true);
  EXPECT_EQ(v["live"], false);
  EXPECT_EQ(v["layers"], Json::parse(R"(["Songs", "Layer 2", "Layer 3"])"));
  EXPECT_EQ(v["columns"], Json::parse(R"(["Column 1", "Column 2", "Column 3"])"));
  ASSERT_EQ(v["cells"].size(), 4u);
  auto c = v["cells"][1];
  EXPECT_EQ(c["l"], 1);
  EXPECT_EQ(c["c"], 2);
  EXPECT_EQ(c["n"], "30.2 Verse");
  EXPECT_EQ(c["p"], "/media/30.2 Verse.mov");
  EXPECT_EQ(c["k"], "f");
  EXPECT_EQ(c["on"], true);
  EXPECT_EQ(c["v"], t);

  // The reader has this build already: nothing new.
  std::string q = "?since=" + std::to_string(t) + "&shape=" + std::to_string(t);
  auto same = get(port, "/ui/deck" + q).json();
  EXPECT_EQ(same["full"], false);
  EXPECT_EQ(same["cells"], Json::array());
  EXPECT_FALSE(same.contains("columns"));
  EXPECT_EQ(get(port, "/ui/deck?since=" + std::to_string(t) + "&shape=x").json()["full"], true);

  auto other = get(port, "/ui/deck?node=0123456789abcdef");
  EXPECT_EQ(other.status, 502);
  EXPECT_TRUE(other.json().contains("error"));
  EXPECT_EQ(peerGet(port, "/api/v1/deck", "another group").status, 403);
}

TEST(ResDeck, ViewComesFromTheMirrorWhileTheWebsocketRuns) {
  ResRig r(show(), {.websocket = true});
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  r.mirrorLive();
  auto v = get(r.n->port(), "/ui/deck").json();
  EXPECT_EQ(v["live"], true);
  EXPECT_EQ(v["full"], true);
  // The mirror shows every cell, the camera and the empty cells included.
  int sources = 0;
  for (auto& c : v["cells"])
    if (c["k"] == "s") ++sources;
  EXPECT_EQ(sources, 1);
  auto again = get(r.n->port(), "/ui/deck?since=" + std::to_string(v["version"].get<uint64_t>()) +
                                    "&shape=" + std::to_string(v["shape"].get<uint64_t>()))
                   .json();
  EXPECT_EQ(again["full"], false);
  EXPECT_EQ(again["cells"], Json::array());

  // Realtime off: the session ends at once and the view comes from the last build.
  ASSERT_EQ(pagePost(r.n->port(), "/ui/config", R"({"noRealtime":true})").status, 200);
  ASSERT_TRUE(eventually([&] { return !r.res().deck().live(); }));
  auto fromScan = get(r.n->port(), "/ui/deck").json();
  EXPECT_EQ(fromScan["live"], false);
  EXPECT_EQ(fromScan["cells"].size(), 4u);  // the file cells only

  // Realtime on again: the watcher is woken at once (the clock does not move) and
  // the view comes from the mirror again.
  ASSERT_EQ(pagePost(r.n->port(), "/ui/config", R"({"noRealtime":false})").status, 200);
  ASSERT_TRUE(eventually([&] { return r.res().deck().live(); }));
  EXPECT_EQ(get(r.n->port(), "/ui/deck").json()["live"], true);
}

TEST(ResDeck, AClipObjectReplacedInResolumeIsFollowedAgain) {
  ResRig r(show(), {.websocket = true});
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  r.mirrorLive();
  const std::string replaced = "L1·C1: Resolume tạo clip mới ở ô này (id khác) — theo dõi lại";
  // The operator drops another file on the cell in Resolume: a new clip object.
  r.fake.setClip(1, 1, Json{{"path", "/media/30.1 Intro v3.mov"}, {"name", "30.1 Intro v3"}});
  ASSERT_TRUE(eventually([&] { return r.sleeping(400ms); }));
  r.clock.advance(400ms);
  ASSERT_TRUE(eventually([&] { return r.logCount(replaced) == 1; }));
  // The note is written while the read that brought it still updates the index.
  std::string path;
  EXPECT_TRUE(eventually([&] {
    auto s = slotAt(r, 1, 1);
    path = s ? s->path : "";
    return path == "/media/30.1 Intro v3.mov";
  }))
      << path;
  // Its new parameters are followed: a change of the new clip reaches the index.
  // The subscriber pauses 60 ms after each batch it sends, on the test's clock: a
  // pause begun after the advance above ends only with another.
  const int64_t conn = r.fake.paramID(1, 1, "connected");
  ASSERT_TRUE(eventually([&] {
    if (r.sleeping(60ms)) r.clock.advance(60ms);
    for (auto& k : r.fake.subscriptions())
      if (k.find(std::to_string(conn)) != std::string::npos) return true;
    return false;
  }));
  r.fake.setParam(1, 1, "connected", "Connected");
  ASSERT_TRUE(eventually([&] { return slotAt(r, 1, 1)->live; }));
  EXPECT_EQ(r.logCount(replaced), 1);
}


TEST(ResDeck, AReplacementIsNotedAtOnceAndReadAgainLater) {
  struct Case {
    const char* why;
    int layer, clip;
    std::string name, wantName;
  };
  const Case cases[] = {
      {"a cell that held a file", 1, 2, "30.2 Verse (mới)", "30.2 Verse (mới)"},
      {"an empty cell; no name: the file's stem", 2, 1, "", "30.5 Fresh"},
  };
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  int refreshes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    r.res().noteReplaced(c.layer, c.clip, "/media/30.5 Fresh.mov", c.name);
    auto s = slotAt(r, c.layer, c.clip);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->path, "/media/30.5 Fresh.mov");
    EXPECT_EQ(s->name, c.wantName);
    EXPECT_EQ(r.res().slots().size(), 4u + (c.layer == 2 ? 1 : 0));
    // Read again 1.5 s later, to take what Resolume really shows.
    ++refreshes;
    ASSERT_TRUE(eventually([&] { return r.napsOf(1500ms) == refreshes && r.sleeping(1500ms); }));
    EXPECT_TRUE(eventually([&] { return r.sleeping(6s); }));  // and pages fetch the picture again after 6 s
    const std::string cell = "/composition/layers/" + std::to_string(c.layer) + "/clips/" + std::to_string(c.clip);
    r.clock.advance(1500ms);
    ASSERT_TRUE(eventually([&] { return r.reads(cell) == 1; }));
  }
}

TEST(ResDeck, SingleClipReadsStartAtLeast330MsApart) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  ASSERT_TRUE(eventually([&] { return r.res().online(); }));
  std::atomic<int> passed{0};
  {
    auto ctx = Context::background().child();
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i)
      callers.emplace_back([&, ctx] {
        try {
          r.res().gate(ctx);
          ++passed;
        } catch (const Error&) {
        }
      });
    CancelOnExit stop{ctx};
    ASSERT_TRUE(eventually([&] { return passed == 1 && r.sleeping(330ms) && r.sleeping(660ms); }));
    r.clock.advance(330ms);
    ASSERT_TRUE(eventually([&] { return passed == 2; }));
    r.clock.advance(330ms);
    ASSERT_TRUE(eventually([&] { return passed == 3; }));
  }
  // A wait whose caller gave up ends with the cancellation.
  auto gone = Context::background().child();
  gone.cancel();
  EXPECT_THROW(r.res().gate(gone), Error);
}

// What the index holds and answers: its groups with their path keys, name conflicts
// and what a few file names resolve to.
std::string indexView(const match::Index& ix) {
  std::string out;
  for (size_t i = 0; i < ix.groups().size(); ++i)
    out += dumpJSON(toOJson(ix.groups()[i])) + " pk=" + ix.pathKeys()[i] + "\n";
  for (const auto& [p, n] : ix.conflicts()) out += "conflict " + p + "=" + std::to_string(n) + "\n";
  out += "slots=" + std::to_string(ix.numSlots()) + "\n";
  for (const char* name : {"30.1 Intro.mov", "30.2 Verse.mov", "30.5 Fresh.mov", "40.1 New.mov", "30.1 Other.mov"}) {
    match::Result res = match::resolve(&ix, name, {});
    out += std::string(name) + " -> " + res.kind + ":";
    for (const auto& c : res.slots()) out += " " + c.pos() + (c.live ? "*" : "");
    out += "\n";
  }
  return out;
}

// Each kind of cell change the manager follows (a replacement, a cleared cell, an
// emptied cell, an on-air toggle, a cell read again after the deck said it filled)
// is patched into the index, which then reads as one built afresh from the cells.
// An on-air toggle alone leaves the index as it is (placement reads the cell itself
// before it replaces it); the next patch brings the toggle in. Some steps run while
// a reader still holds the old index, which must not change under it.
TEST(ResDeck, EveryCellChangeReachesThePatchedIndex) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  // The first scan's task holds the index it built until the task ends; from then
  // on this test is the index's one reader, and a patch can be made in place.
  ASSERT_TRUE(eventually([&] { return r.res().index(Context::background(), Duration::zero()).use_count() == 2; }));
  r.res().client().polling = resolume::Polling{1ms, 1ms};
  const Context ctx = Context::background();
  int reads = 0;
  struct Step {
    const char* what;
    bool toggleOnly;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a file replaced", false, [&] { r.res().noteReplaced(1, 2, "/media/30.5 Fresh.mov", "30.5 Fresh"); }},
      {"a file put into an empty cell", false, [&] { r.res().noteReplaced(2, 1, "/media/30.2 Verse.mov", ""); }},
      {"on air", true, [&] { r.res().deckChanged(Change{.layer = 1, .clip = 2, .liveChanged = true}); }},
      {"cleared", false, [&] { r.res().clear(ctx, 1, 1, "/media/30.1 Intro.mov"); }},
      {"emptied, then on air elsewhere", false,
       [&] {
         r.res().deckChanged(Change{.layer = 2, .clip = 3, .emptied = true});
         r.res().deckChanged(Change{.layer = 2, .clip = 2, .liveChanged = true});
       }},
      {"filled, read again", false,
       [&] {
         r.fake.setClip(1, 3, Json{{"path", "/media/40.1 New.mov"}, {"name", "40.1 New"}});
         r.res().deckChanged(Change{.layer = 1, .clip = 3, .filled = true});
         ++reads;
         ASSERT_TRUE(eventually([&] { return r.napsOf(400ms) == reads && r.sleeping(400ms); }));
         r.clock.advance(400ms);
         ASSERT_TRUE(eventually([&] { return slotAt(r, 1, 3).has_value(); }));
       }},
      {"on air off again", true, [&] { r.res().deckChanged(Change{.layer = 1, .clip = 2, .liveChanged = true}); }},
      {"replaced again", false, [&] { r.res().noteReplaced(1, 2, "/media/30.6 Late.mov", "30.6 Late"); }},
  };
  auto ix = r.res().index(ctx, Duration::zero());
  bool hold = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const match::Index* at = ix.get();
    const std::string before = indexView(*ix);
    if (!hold) ix.reset();
    step.change();
    auto now = r.res().index(ctx, Duration::zero());
    if (step.toggleOnly) {
      EXPECT_EQ(now.get(), at);
      EXPECT_EQ(indexView(*now), before);
      ix = now;
      continue;
    }
    EXPECT_EQ(indexView(*now), indexView(*match::buildIndex(r.res().slots())));
    EXPECT_NE(indexView(*now), before) << "the change did not reach the index";
    if (hold) {
      EXPECT_EQ(indexView(*ix), before);  // the reader's index stays as it was
    } else {
      EXPECT_EQ(now.get(), at);  // patched in place, not built again
    }
    ix = now;
    hold = !hold;
  }
}

}  // namespace
}  // namespace cuebolt::test
