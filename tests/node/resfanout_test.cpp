// The page routes that ask other nodes: how each machine would place a name, the
// index, a rescan and the deck of a peer, with one peer that never answers.
#include <gtest/gtest.h>

#include <thread>

#include "base/httpd.h"
#include "harness/served.h"
#include "netx/announce.h"
#include "node/peers/peers.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

// A node that is seen on the network but never answers a question about Resolume.
struct HangingPeer {
  static constexpr const char* kID = "5eadbeef5eadbeef";
  Context stop = Context::background().child();
  Served srv;
  int port = 0;

  explicit HangingPeer(const std::string& group)
      : srv([this, group](http::ResponseWriter& w, http::Request& r) {
          if (r.path == "/api/v1/hello") {
            netx::Announce a;
            a.app = netx::kAppID;
            a.id = kID;
            a.name = "Máy treo";
            a.g = group;
            a.port = port;
            a.os = "Linux";
            a.ver = node::kVersion;
            w.header().set("Content-Type", "application/json");
            w.write(dumpJSON(netx::toOJson(a)));
            return;
          }
          stop.sleep(60s);  // until the test ends
        }),
        port(srv.port()) {}
  // The handler sleeps until the test ends: it is woken before the server stops.
  ~HangingPeer() { stop.cancel(); }
};

TEST(ResFanout, EveryMachineAnswersAndAHangingOneCostsOnlyItsTimeLimit) {
  ResRig a(show(), {.websocket = false, .noRealtime = true});
  ResRig b(show(), {.websocket = false, .noRealtime = true});
  scanned(a);
  scanned(b);
  HangingPeer h(a.n->cfg().get().group);
  const std::string bID = b.n->cfg().get().nodeId;
  a.n->peers().setManual({"127.0.0.1:" + std::to_string(b.n->port()), "127.0.0.1:" + std::to_string(h.port)});
  ASSERT_TRUE(eventually([&] { return a.n->peers().onlineIDs().size() == 2; }, 20s));
  const int port = a.n->port();

  auto reply = request(port, Call{.target = "/ui/resolve?name=30.2%20Verse.mov", .timeout = 40s});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto list = reply.json();
  ASSERT_EQ(list.size(), 3u) << reply.body;
  std::map<std::string, Json> byNode;
  for (auto& e : list) byNode[e["node"]] = e;
  EXPECT_EQ(byNode[a.n->cfg().get().nodeId]["kind"], "match");
  EXPECT_EQ(byNode[bID]["kind"], "match");
  EXPECT_EQ(byNode[bID]["name"], b.n->cfg().get().nodeName);
  EXPECT_EQ(byNode[bID]["slots"], Json::parse(R"(["L1·C2"])"));
  auto hung = byNode[HangingPeer::kID];
  EXPECT_EQ(hung["name"], "Máy treo");
  EXPECT_EQ(hung["kind"], "");
  EXPECT_EQ(hung["err"], "hết thời gian chờ");
  EXPECT_EQ(list[2]["node"], HangingPeer::kID);  // the answers in the order they came

  // Another machine's index and deck, passed on unchanged; a rescan there.
  auto idx = get(port, "/ui/index?node=" + bID);
  ASSERT_EQ(idx.status, 200) << idx.body;
  EXPECT_EQ(idx.body, get(b.n->port(), "/ui/index").body);
  auto deck = get(port, "/ui/deck?node=" + bID);
  ASSERT_EQ(deck.status, 200) << deck.body;
  EXPECT_EQ(deck.json()["version"], b.res().status().index.at);
  int reads = b.layerReads();
  ASSERT_EQ(pagePost(port, "/ui/rescan", Json{{"node", bID}}.dump()).status, 200);
  ASSERT_TRUE(eventually([&] { return b.layerReads() == reads + 1; }));
}

}  // namespace
}  // namespace cuebolt::test
