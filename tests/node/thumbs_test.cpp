// Cell thumbnails: served from a cache keyed by the cell, its file and the page's
// token, fetched from Resolume at a steady pace, and only when they are pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "harness/harness.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

const std::string kCell11 = "/composition/layers/1/clips/1/thumbnail";

TEST(Thumbs, CachedUnderTheCellItsFileAndTheToken) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().timing.thumbGap = 0ms;  // no pacing waits on the manual clock
  const int port = r.n->port();
  const auto cfg = r.n->cfg().get();

  auto first = get(port, "/ui/thumb?layer=1&clip=1&v=a");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body == fakes::fakeThumbnail());
  EXPECT_EQ(first.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(first.headers.get("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(first.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.reads(kCell11), 1);

  // The same token, by every route that serves this node's pictures: no new fetch.
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=a").body, first.body);
  EXPECT_EQ(get(port, "/ui/thumb?node=" + cfg.nodeId + "&layer=1&clip=1&v=a").body, first.body);
  EXPECT_EQ(peerGet(port, "/api/v1/thumb?layer=1&clip=1&v=a", cfg.group).body, first.body);
  EXPECT_EQ(r.reads(kCell11), 1);

  // A new token, or a new file in the cell, is fetched anew.
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=b").status, 200);
  EXPECT_EQ(r.reads(kCell11), 2);
  r.res().noteReplaced(1, 1, "/media/30.1 Intro v2.mov", "30.1 Intro v2");
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=b").status, 200);
  EXPECT_EQ(r.reads(kCell11), 3);

  // Fifteen minutes of life.
  r.clock.advance(14min);
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=b").status, 200);
  EXPECT_EQ(r.reads(kCell11), 3);
  r.clock.advance(61s);
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=b").status, 200);
  EXPECT_EQ(r.reads(kCell11), 4);

  // Malformed cell numbers count as 0: no cell, no request at Resolume.
  auto bad = get(port, "/ui/thumb?layer=x&clip=1&v=b");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.json()["error"], "không có ảnh");
  EXPECT_EQ(peerGet(port, "/api/v1/thumb?layer=1&clip=1&v=a", "wrong").status, 403);
}

TEST(Thumbs, TheEntryFetchedLongestAgoMakesRoom) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().timing.thumbGap = 0ms;
  r.res().client().gap = 0ms;  // 1,500 fetches without the client's own spacing
  const Context ctx = Context::background();
  auto fetch = [&](int i) { return r.res().thumb(ctx, 1, 1, "t" + std::to_string(i)); };
  const int full = static_cast<int>(node::ResMgr::kThumbEntries);
  for (int i = 0; i < full; ++i) {
    fetch(i);
    r.clock.advance(1ms);  // each entry fetched at its own time
  }
  ASSERT_EQ(r.reads(kCell11), full);
  fetch(0);
  EXPECT_EQ(r.reads(kCell11), full) << "a full cache still answers";
  fetch(full);  // one more: t0, the oldest, goes
  EXPECT_EQ(r.reads(kCell11), full + 1);
  fetch(1);
  EXPECT_EQ(r.reads(kCell11), full + 1) << "t1 was not the oldest";
  fetch(0);
  EXPECT_EQ(r.reads(kCell11), full + 2) << "t0 was dropped";
}

TEST(Thumbs, OnlyPicturesWhileResolumeIsOnline) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  r.res().timing.thumbGap = 0ms;
  const int port = r.n->port();
  const std::string cell = "/composition/layers/1/clips/2/thumbnail";
  auto noPicture = [&](const std::string& why) {
    auto reply = get(port, "/ui/thumb?layer=1&clip=2&v=a");
    EXPECT_EQ(reply.status, 404) << why;
    EXPECT_EQ(reply.json()["error"], "không có ảnh") << why;
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff") << why;
  };

  struct Case {
    const char* why;
    int status;
    std::string body;
  } cases[] = {
      {"a page instead of a picture", 200, "<html><script>alert(1)</script></html>"},
      {"an SVG picture, which may hold script", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"nothing", 200, ""},
      {"a failed request", 500, "boom"},
  };
  for (const auto& c : cases) {
    r.fake.clearFaults();
    r.fake.addFault({.method = "GET", .path = cell, .status = c.status, .body = c.body});
    noPicture(c.why);
  }
  // None of them was kept: the picture comes as soon as Resolume sends one.
  r.fake.clearFaults();
  int before = r.reads(cell);
  EXPECT_EQ(get(port, "/ui/thumb?layer=1&clip=2&v=a").status, 200);
  EXPECT_EQ(r.reads(cell), before + 1);

  // Offline: no picture, and no request at Resolume, cached or not.
  ASSERT_EQ(get(port, "/ui/thumb?layer=1&clip=1&v=kept").status, 200);
  r.fake.closePort();
  r.pass();
  ASSERT_TRUE(eventually([&] { return !r.res().online(); }));
  before = static_cast<int>(r.fake.requests().size());
  noPicture("offline");
  auto cached = get(port, "/ui/thumb?layer=1&clip=1&v=kept");
  EXPECT_EQ(cached.status, 404);
  EXPECT_EQ(cached.json()["error"], "không có ảnh");
  EXPECT_EQ(static_cast<int>(r.fake.requests().size()), before);
}

// Twenty cells asked for at once reach Resolume one by one, the gap apart.
TEST(Thumbs, FetchesReachResolumeTheGapApartWhoeverAsks) {
  test::setEnv("BOLTCUE_QUIET", "1");
  Json layer = Json{{"name", "Many"}, {"clips", Json::array()}};
  for (int i = 1; i <= 20; ++i) layer["clips"].push_back(Json{{"path", "/media/" + std::to_string(i) + ".mov"}});
  fakes::FakeResolume fake(Json{{"layers", Json::array({layer})}});
  fake.refuseUpgrade(404);
  const int fakePort = fake.start();
  TempDir dir;
  auto n = test::createNode(dir.path().string(), false, freePort(), false);
  n->cfg().update([&](node::Config& c) {
    c.resolumePort = fakePort;
    c.noRealtime = true;
  });
  n->res().reconfigure(n->cfg().get());
  n->res().timing.firstScanStep = 10ms;
  n->start();
  struct Stop {
    node::Node& n;
    ~Stop() { n.stop(); }
  } stop{*n};
  // The first scan done: its reads would hold up the first fetch in the client.
  ASSERT_TRUE(eventually([&] {
    auto st = n->res().status();
    return st.online && st.index.at > 0 && !st.index.scanning;
  }));
  const int port = n->port();

  std::vector<int> statuses(20);
  std::vector<std::thread> pages;
  for (int i = 0; i < 20; ++i)
    pages.emplace_back([&, i] {
      statuses[i] = get(port, "/ui/thumb?layer=1&clip=" + std::to_string(i + 1) + "&v=x").status;
    });
  for (auto& t : pages) t.join();
  EXPECT_EQ(statuses, std::vector<int>(20, 200));

  auto thumbnails = [&] {
    std::vector<Clock::time_point> at;
    for (auto& q : fake.requests())
      if (q.path.size() > 10 && q.path.substr(q.path.size() - 10) == "/thumbnail") at.push_back(q.received);
    return at;
  };
  auto at = thumbnails();
  ASSERT_EQ(at.size(), 20u);
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 120ms) << "fetch " << i;

  // Five pages asking for one new picture together: those that waited for their
  // turn take the picture the first one fetched.
  const size_t before = at.size();
  std::vector<std::thread> same;
  for (int i = 0; i < 5; ++i)
    same.emplace_back([&, i] { statuses[i] = get(port, "/ui/thumb?layer=1&clip=1&v=y").status; });
  for (auto& t : same) t.join();
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
  EXPECT_EQ(thumbnails().size(), before + 1);
}

}  // namespace
}  // namespace cuebolt::test
