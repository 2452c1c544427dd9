// The manager's clip operations against the fake Resolume: replacement with its
// retries, the on-air read with its retries, clearing a cell.
#include <gtest/gtest.h>

#include <thread>

#include "resmgr_rig.h"
#include "resolume/errors.h"

namespace cuebolt::test {
namespace {

const std::string kCell = "/composition/layers/1/clips/2";
const std::string kOld = "/media/30.2 Verse.mov";
const std::string kNew = "/media/30.2 Verse v2.mov";

struct Outcome {
  resolume::ReplaceResult res;
  std::atomic<bool> done{false};
};

// Replace on a thread of its own, so that the test can move the clock.
std::jthread replaceAsync(ResRig& r, const Context& ctx, Outcome& out) {
  return std::jthread([&r, ctx, &out] {
    out.res = r.res().replace(ctx, 1, 2, kNew, kOld, "", "14.12.2026 09h00p");
    out.done = true;
  });
}

TEST(ResReplace, TransientFailuresAreTriedAgainUpToThreeTimes) {
  struct Case {
    int failures;
    bool ok;
    int warnings;
  };
  for (Case c : {Case{2, true, 2}, Case{3, false, 2}}) {
    SCOPED_TRACE(c.failures);
    ResRig r(show(), {.websocket = false, .noRealtime = true});
    scanned(r);
    r.res().client().polling = resolume::Polling{1ms, 1ms};
    r.fake.addFault({.method = "GET", .path = kCell, .status = 503, .times = c.failures});
    const int seconds = r.napsOf(1s);  // the first scan's waits
    Outcome out;
    {
      auto ctx = Context::background().child();
      auto t = replaceAsync(r, ctx, out);
      CancelOnExit stop{ctx};
      r.step(500ms, 1);
      r.step(1000ms, seconds + 1);
      ASSERT_TRUE(eventually([&] { return out.done.load(); }));
    }
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.res.err == nullptr, c.ok) << errorText(out.res.err);
    EXPECT_EQ(r.logCount("L1 C2: Resolume lỗi tạm thời ("), c.warnings);
    EXPECT_EQ(r.napsOf(500ms), 1);
    EXPECT_EQ(r.napsOf(1000ms), seconds + 1);
    if (c.ok) {
      EXPECT_TRUE(eventually([&] { return r.sleeping(1500ms); }));  // the cell is read again
    }
    if (c.ok) {
      ASSERT_TRUE(out.res.report.has_value());
      EXPECT_EQ(out.res.report->oldPath, kOld);
      // Noted at once: the index knows the new file before any scan.
      auto res = r.res().resolve(Context::background(), "30.2 Verse v2.mov", {});
      ASSERT_EQ(res.result.kind, "match");
      EXPECT_EQ(res.result.slots().at(0).path, kNew);
    } else {
      EXPECT_TRUE(resolume::isStatus(out.res.err, {503}));
    }
  }
}

TEST(ResReplace, ACellThatChangedIsTriedOnce) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  auto res = r.res().replace(Context::background(), 1, 2, kNew, "/media/something else.mov", "", "");
  EXPECT_TRUE(errorIs(res.err, resolume::ErrClipChanged)) << errorText(res.err);
  EXPECT_EQ(r.reads(kCell), 1);
  EXPECT_EQ(r.logCount("L1 C2: Resolume lỗi tạm thời"), 0);
  EXPECT_EQ(r.res().slots().at(1).path, kOld);
}

TEST(ResReplace, AnAgentlessNodeWithoutItsShareRootAsksNothingOfResolume) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.n->cfg().update([](node::Config& c) {
    c.agentless = true;
    c.nodeName = "Máy Resolume 2";
  });
  // A manager of its own on the node's services, with a search that finds nothing.
  struct Finder final : node::ShareRootFinder {
    int searches = 0;
    std::string find(const Context&, node::ResMgr&) override {
      ++searches;
      return "";
    }
  } finder;
  NoIfaces none;
  node::ResMgr m(node::ResMgr::Deps{.cfg = r.n->cfg(),
                                    .log = r.n->log(),
                                    .hub = r.n->hub(),
                                    .applyMu = r.n->applyMu(),
                                    .tasks = r.n->tasks(),
                                    .ifaces = none,
                                    .shareRoot = &finder});
  size_t before = r.fake.requests().size();
  auto res = m.replace(Context::background(), 1, 2, kNew, kOld, "", "");
  EXPECT_EQ(errorText(res.err),
            "chưa biết thư mục chia sẻ nằm ở đâu trên máy Máy Resolume 2 — mở Cuebolt › Máy › Máy Resolume 2 và "
            "nhập đường dẫn của thư mục đó trên máy Máy Resolume 2");
  EXPECT_EQ(finder.searches, 1);
  EXPECT_EQ(r.fake.requests().size(), before);
}

TEST(ResReplace, ClipStateReadsAgainAfterATransientFailure) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().timing.gateGap = 0ms;  // the pacing has a test of its own
  r.fake.addFault({.method = "GET", .path = kCell, .status = 500, .times = 1});
  node::ClipNow now;
  std::atomic<bool> read{false};
  {
    auto ctx = Context::background().child();
    std::jthread t([&, ctx] {
      try {
        now = r.res().clipState(ctx, 1, 2);
        read = true;
      } catch (const Error&) {
      }
    });
    CancelOnExit stop{ctx};
    r.step(300ms, 1);
    ASSERT_TRUE(eventually([&] { return read.load(); }));
  }
  EXPECT_TRUE(now.live);
  EXPECT_EQ(now.path, kOld);
  EXPECT_EQ(r.reads(kCell), 2);

  r.fake.addFault({.method = "GET", .path = kCell, .status = 404, .times = 1});
  EXPECT_THROW(r.res().clipState(Context::background(), 1, 2), Error);  // not worth another try
  EXPECT_EQ(r.reads(kCell), 3);
}

// Files placed one after another: the read of a cell placed earlier falls due
// while the next replacement is under way. The replacements' own reads go first,
// the earlier cell is still read once they leave Resolume alone, and single-clip
// reads stay 330 ms apart.
TEST(ResReplace, CellRefreshesWaitForTheReplacementsUnderWay) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().client().polling = resolume::Polling{1ms, 1ms};
  auto first = r.res().replace(Context::background(), 1, 2, kNew, kOld, "", "");
  ASSERT_FALSE(first.err) << errorText(first.err);
  ASSERT_TRUE(eventually([&] { return r.sleeping(1500ms); }));
  const int reads = r.reads(kCell);

  // The next file goes into the empty cell L2·C1 and is held just before its open.
  std::atomic<bool> holding{false}, release{false}, placed{false};
  auto ctx = Context::background().child();
  std::jthread reader, later;  // reads of cells, below
  std::jthread next([&, ctx] {
    auto res = r.res().replace(ctx, 2, 1, "/media/30.5 Fresh.mov", "", "", "",
                               [&](const resolume::ReplaceReport&) {
                                 holding = true;
                                 while (!release && !ctx.done()) std::this_thread::sleep_for(1ms);
                               });
    placed = !res.err;
  });
  CancelOnExit stop{ctx};
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  r.clock.advance(1500ms);  // the first cell's read falls due
  ASSERT_TRUE(eventually([&] { return r.sleeping(800ms); })) << "the read of L1·C2 did not wait";
  EXPECT_EQ(r.reads(kCell), reads);

  // A replacement's read of its cell is not held up by the waiting one.
  std::atomic<bool> readNow{false};
  reader = std::jthread([&, ctx] {
    try {
      readNow = r.res().clipState(ctx, 1, 1).path == "/media/30.1 Intro.mov";
    } catch (const Error&) {
    }
  });
  EXPECT_TRUE(eventually([&] { return readNow.load(); })) << "the read of L1·C1 waited";
  release = true;
  ASSERT_TRUE(eventually([&] { return placed.load(); }));
  EXPECT_EQ(r.reads(kCell), reads);

  // Replacements quiet for 800 ms: the earlier cell is read.
  ASSERT_TRUE(eventually([&] { return r.sleeping(800ms); }));
  r.clock.advance(800ms);
  ASSERT_TRUE(eventually([&] { return r.reads(kCell) == reads + 1; }));

  // The next read of a cell comes 330 ms after that one.
  std::atomic<bool> read{false};
  later = std::jthread([&, ctx] {
    try {
      r.res().clipState(ctx, 1, 1);
      read = true;
    } catch (const Error&) {
    }
  });
  ASSERT_TRUE(eventually([&] { return r.sleeping(330ms); }));
  EXPECT_FALSE(read);
  r.clock.advance(330ms);
  EXPECT_TRUE(eventually([&] { return read.load(); }));
}

TEST(ResReplace, ClearEmptiesTheCellOnlyWhileItHoldsTheExpectedFile) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().client().polling = resolume::Polling{1ms, 1ms};
  try {
    r.res().clear(Context::background(), 1, 2, "/media/other.mov");
    ADD_FAILURE() << "cleared a cell that holds another file";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(resolume::ErrClipChanged)) << e.text();
  }
  EXPECT_EQ(r.res().slots().size(), 4u);
  r.res().clear(Context::background(), 1, 2, kOld);
  EXPECT_EQ(r.res().slots().size(), 3u);
  EXPECT_EQ(r.res().resolve(Context::background(), "30.2 Verse.mov", {}).result.kind, "none");
  EXPECT_TRUE(eventually([&] { return r.sleeping(1200ms); }));  // read again a moment later
}

}  // namespace
}  // namespace cuebolt::test
