// The Resolume routes: the index view, how a name would be placed, rescans, for
// peers and for pages.
#include <gtest/gtest.h>

#include "base/gzip.h"
#include "node/placement/resviews.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

TEST(ResRoutes, IndexViewShowsTheClipsAndTheirConflicts) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  // With the websocket refused and realtime off, the index can come only from a scan, so the clip
  // counts checked below need this step first.
  scanned(r);
  // Set straight in the config after the scan: the view must show the locks without another scan.
  r.n->cfg().update([](node::Config& c) { c.lockedSlots = {"L2"}; });
  const int port = r.n->port();
  const auto cfg = r.n->cfg().get();

  auto reply = peerGet(port, "/api/v1/index", cfg.group);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto v = OJson::parse(reply.body);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // Compares the order as well as the names, and the order is not alphabetical, so adding,
  // dropping or moving a field of the view fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "name", "info", "online", "slots", "conflicts", "locked",
                                            "lockedSlots"}));
  EXPECT_EQ(v["node"], cfg.nodeId);
  EXPECT_EQ(v["online"], true);
  EXPECT_EQ(v["info"]["clips"], 4);
  EXPECT_EQ(v["info"]["files"], 3);
  EXPECT_EQ(v["slots"].size(), 4u);
  EXPECT_EQ(v["slots"][0]["path"], "/media/30.1 Intro.mov");
  // The value counts different clips, not cells: 30.1 stands on three of the four cells, but two
  // of those hold the same Intro, which leaves 2.
  EXPECT_EQ(v["conflicts"], OJson::parse(R"({"30.1": 2})"));
  EXPECT_EQ(v["lockedSlots"], OJson::parse(R"(["L2"])"));
  EXPECT_EQ(peerGet(port, "/api/v1/index", "wrong").status, 403);
  // The page route must give byte for byte what the peer route gave, whether the node is left out
  // or named by its own id; an id that no known node has ends in 502.
  EXPECT_EQ(get(port, "/ui/index").body, reply.body);
  EXPECT_EQ(get(port, "/ui/index?node=" + cfg.nodeId).body, reply.body);
  EXPECT_EQ(get(port, "/ui/index?node=0123456789abcdef").status, 502);

  // Without Resolume the index is empty: null slots, an empty object of conflicts.
  ASSERT_EQ(pagePost(port, "/ui/config", Json{{"resolumePort", freePort()}}.dump()).status, 200);
  // No pass runs in between: the port change alone drops the index. Readers of the view must cope
  // with null slots, not just an empty array.
  v = get(port, "/ui/index").json();
  EXPECT_TRUE(v["slots"].is_null());
  EXPECT_EQ(v["conflicts"], OJson::object());
}

TEST(ResRoutes, ResolveTellsHowEachMachineWouldPlaceAName) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  const int port = r.n->port();
  const auto cfg = r.n->cfg().get();

  // The new name differs from the clip's by "v2" and still matches. The answer names the cell by
  // its label and the old file without its extension.
  auto one = peerGet(port, "/api/v1/resolve?name=30.2%20Verse%20v2.mov", cfg.group).json();
  EXPECT_EQ(one["node"], cfg.nodeId);
  EXPECT_EQ(one["name"], cfg.nodeName);
  EXPECT_EQ(one["kind"], "match");
  EXPECT_EQ(one["slots"], Json::parse(R"(["L1·C2"])"));
  EXPECT_EQ(one["files"], Json::parse(R"(["30.2 Verse"])"));
  EXPECT_FALSE(one.contains("cands"));
  EXPECT_FALSE(one.contains("err"));

  // Two clips carry 30.1: the operator chooses among scored candidates.
  auto two = peerGet(port, "/api/v1/resolve?name=30.1%20Song.mov", cfg.group).json();
  EXPECT_EQ(two["kind"], "ambiguous");
  EXPECT_FALSE(two.contains("slots"));
  ASSERT_EQ(two["cands"].size(), 2u);
  // The order of the candidates is left open, so the Intro is picked by name.
  auto intro = two["cands"][0]["name"] == "30.1 Intro" ? two["cands"][0] : two["cands"][1];
  // One candidate may cover several cells: the same clip on L1·C1 and L2·C2 is offered once, with
  // both.
  EXPECT_EQ(intro["slots"], Json::parse(R"(["L1·C1", "L2·C2"])"));
  EXPECT_EQ(intro["base"], "30.1 Intro.mov");

  // The page asks every machine: with no peers online, this one alone.
  auto list = get(port, "/ui/resolve?name=%2030.2%20Verse.mov%20").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "match");
  // Blanks around a name are dropped, which is why the padded name above still matched; a name of
  // blanks alone ends up empty and is refused.
  auto blank = get(port, "/ui/resolve?name=%20%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "nhập tên file");

  ASSERT_EQ(pagePost(port, "/ui/config", R"({"useResolume":false})").status, 200);
  auto off = peerGet(port, "/api/v1/resolve?name=x.mov", cfg.group).json();
  // With Resolume off the peer still gets a JSON answer: an empty kind, with the reason in err.
  EXPECT_EQ(off["kind"], "");
  EXPECT_EQ(off["err"], "máy này không dùng Resolume");
}

TEST(ResRoutes, ResolveShowsTheOtherCellsThatPlayTheSameOldFile) {
  // L2·C1 plays the verse's file under a clip name of its own; L2·C3 plays it too,
  // but its name puts it in another song.
  Json comp = show();
  // JSON indexes count from 0 and cell labels from 1, so layers[1] clips[0] is L2·C1 and clips[2]
  // is L2·C3.
  comp["layers"][1]["clips"][0] = Json{{"path", "/media/30.2 Verse.mov"}, {"name", "Verse backdrop"}};
  comp["layers"][1]["clips"][2] = Json{{"path", "/media/30.2 Verse.mov"}, {"name", "31.4 Verse"}};
  ResRig r(comp, {.websocket = false, .noRealtime = true});
  scanned(r);
  const auto cfg = r.n->cfg().get();

  auto v = peerGet(r.n->port(), "/api/v1/resolve?name=30.2%20Verse%20v2.mov", cfg.group).json();
  EXPECT_EQ(v["kind"], "match");  // what the name itself resolved to
  // L1·C2 comes from the name and L2·C1 is added because it plays the same file. L2·C3 plays it
  // too but stays out, since its clip name starts with 31.4, not 30.2.
  EXPECT_EQ(v["slots"], Json::parse(R"(["L1·C2", "L2·C1"])"));
  EXPECT_EQ(v["files"], Json::parse(R"(["30.2 Verse"])"));
  // The count covers the added cells only: 1 for L2·C1, without the matched cell or the one left
  // out.
  EXPECT_NE(v["reason"].get<std::string>().find(" + 1 ô khác dùng cùng file"), std::string::npos) << v.dump();

  ASSERT_EQ(pagePost(r.n->port(), "/ui/config", R"({"noSameFile":true})").status, 200);
  v = peerGet(r.n->port(), "/api/v1/resolve?name=30.2%20Verse%20v2.mov", cfg.group).json();
  // The setting applies to the next question, with only the cell matched by name left.
  EXPECT_EQ(v["slots"], Json::parse(R"(["L1·C2"])"));
}

// A map of many clips is a large answer: a page that takes gzip gets it
// compressed; a peer or a tool that does not ask gets the plain bytes, as from a
// node that never compresses.
TEST(ResRoutes, TheIndexOfABigShowGoesCompressedOnlyToCallersThatAsk) {
  Json layers = Json::array();
  for (int l = 1; l <= 4; ++l) {
    Json clips = Json::array();
    for (int c = 1; c <= 100; ++c) {
      // Clip number and layer number together make each name unique, from "1.1 Clip" to "100.4
      // Clip", so 4 layers of 100 give 400 clips.
      const std::string name = std::to_string(c) + "." + std::to_string(l) + " Clip";
      clips.push_back({{"path", "/media/" + name + ".mov"}, {"name", name}});
    }
    layers.push_back({{"name", "Layer " + std::to_string(l)}, {"clips", clips}});
  }
  ResRig r(Json{{"layers", layers}}, {.websocket = false, .noRealtime = true});
  scanned(r);
  const int port = r.n->port();
  const std::string group = r.n->cfg().get().group;
  // Asked for without Accept-Encoding, this body is the reference for every case below.
  const std::string plain = get(port, "/ui/index").body;
  ASSERT_EQ(OJson::parse(plain)["info"]["clips"], 400);
  // Guards the test itself: the answer must be large enough for compression to be worth it.
  ASSERT_GT(plain.size(), 20000u);
  struct Case {
    std::string acceptEncoding;  // "-": no header at all
    bool gzip;
  };
  // A weight of 0 refuses gzip, "*" accepts it, and in the last case gzip is allowed but identity
  // weighs more (1 against 0.5), so the plain bytes go out.
  const Case cases[] = {
      {"-", false},       {"gzip", true},     {"gzip, deflate, br", true}, {"gzip;q=0", false},
      {"identity", false}, {"*", true},       {"deflate", false},           {"identity;q=1, gzip;q=0.5", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.acceptEncoding != "-") headers = {{"Accept-Encoding", c.acceptEncoding}};
    for (const bool peer : {false, true}) {
      const std::string what = (peer ? "peer, " : "page, ") + c.acceptEncoding;
      auto h = headers;
      if (peer) h.push_back({"X-Cbt-Group", group});
      auto reply = get(port, peer ? "/api/v1/index" : "/ui/index", h);
      EXPECT_EQ(reply.status, 200) << what;
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8") << what;
      EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store") << what;
      EXPECT_EQ(reply.headers.get("Content-Encoding"), c.gzip ? "gzip" : "") << what;
      // Expected on plain answers too, so that a cache keeps the two forms of one address apart.
      EXPECT_EQ(reply.headers.get("Vary"), "Accept-Encoding") << what;
      if (c.gzip) {
        EXPECT_LT(reply.body.size(), plain.size() / 4) << what;
      }
      // Unpacked, the compressed body must equal the plain one byte for byte.
      EXPECT_EQ(c.gzip ? http::gunzipBytes(reply.body, 1 << 24) : reply.body, plain) << what;
    }
  }
  // A short answer is not worth it.
  auto small = get(port, "/ui/whoami", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.status, 200);
  EXPECT_FALSE(small.headers.has("Content-Encoding"));
  EXPECT_EQ(small.body, get(port, "/ui/whoami").body);
}

TEST(ResRoutes, RescanAnswersAtOnceAndScansInTheBackground) {
  ResRig r(show(), {.websocket = false, .noRealtime = true});
  scanned(r);
  const int port = r.n->port();
  int reads = r.layerReads();
  // An empty object names no node, so this machine rescans.
  auto ok = pagePost(port, "/ui/rescan", "{}");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), Json::parse(R"({"ok": true})"));
  // The answer may come before the scan has read anything, so the count is polled; one scan adds 1
  // to it.
  ASSERT_TRUE(eventually([&] { return r.layerReads() == reads + 1; }));
  EXPECT_EQ(pagePost(port, "/ui/rescan", R"({"node":"0123456789abcdef"})").status, 502);

  // Offline: still ok; the failure shows in the log only.
  r.fake.closePort();
  // Lets the manager notice the closed port, so that the rescan fails as not connected.
  r.pass();
  Call c{.method = "POST", .target = "/api/v1/rescan", .headers = {{"X-Cbt-Group", r.n->cfg().get().group}}};
  ASSERT_EQ(request(port, c).status, 200);
  // The 200 has already gone out by then, so the log is where the failure is looked for.
  ASSERT_TRUE(eventually([&] { return r.logCount("quét lại lỗi: chưa kết nối được Resolume") == 1; }));
}

// Left raw, "&" would start another parameter, "#" would cut the query off and "+" could be read
// as a space. "%" is escaped as well, so "%26" becomes "%2526" and decodes back to the text "%26",
// not to "&".
TEST(ResRoutes, UrlQueryEscapesOnlyWhatBreaksAQueryValue) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"30.1 Intro.mov", "30.1%20Intro.mov"},
      {"a&b+c#d?e", "a%26b%2Bc%23d%3Fe"},
      {"%26 stays escaped once more", "%2526%20stays%20escaped%20once%20more"},  // one pass, no escape recognised
      {"D:/Bài hát/x.mov", "D:/Bài%20hát/x.mov"},                                 // slash, colon, diacritics unchanged
  };
  for (auto& c : cases) EXPECT_EQ(node::urlQuery(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cuebolt::test
