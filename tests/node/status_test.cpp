// The node's status views on a node object that is built but not started.
#include "node/api/status.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/peers/reach.h"

namespace cuebolt::node {
namespace {

// Made-up announcements go into the node's peer list through hear(), and the tests read back what
// peerViews() and reach() make of them together with the settings. Each test gets a node of its
// own, so peers and settings do not carry over.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { n = test::createNode(dir.path().string(), false, 0, false); }
  void hear(const std::string& id, const std::string& name, const std::string& key, const std::string& kind) {
    netx::Announce a;
    a.id = id;
    a.name = name;
    netx::Iface via;
    via.kind = kind;
    via.ip = *netx::IPAddr::parse("10.0.0.1");
    n->peers().seen(a, key, via, true);
  }
  // Declared before n, so the node is destroyed first, while its folder object still exists.
  test::TempDir dir;
  std::unique_ptr<Node> n;
};

TEST_F(StatusTest, PeerViewsMarkTheLinkInUseAndWhetherTheOperatorChoseIt) {
  hear("p1", "one", "10.0.0.2", "ethernet");
  hear("p1", "one", "10.0.0.3", "wifi");
  hear("p2", "two", "10.0.0.4", "ethernet");
  hear("p3", "three", "10.0.0.5", "ethernet");
  n->cfg().update([](Config& c) {
    // p1 was heard on both kinds, so wifi is taken and linkSet is true; p2 falls back to ethernet
    // with linkSet false, which marks a choice in effect, not one merely stored.
    c.links = {{"p1", "wifi"}, {"p2", "thunderbolt"}};  // p2 offers no Thunderbolt link
    c.excluded = std::vector<std::string>{"p3"};
  });
  std::map<std::string, PeerView> byId;
  for (auto& v : peerViews(n->api())) byId[v.id] = v;
  // Checked before the lookups, since operator[] would add an empty view for a missing id.
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_EQ(byId["p1"].link, "wifi");
  EXPECT_TRUE(byId["p1"].linkSet);
  EXPECT_EQ(byId["p2"].link, "ethernet");
  EXPECT_FALSE(byId["p2"].linkSet);
  EXPECT_EQ(byId["p3"].link, "ethernet");
  EXPECT_FALSE(byId["p3"].linkSet);
  EXPECT_TRUE(byId["p3"].excluded);
  EXPECT_FALSE(byId["p1"].excluded);
}

TEST_F(StatusTest, NamesAndTheOriginReferenceOfANodeWithoutDiscovery) {
  n->cfg().update([](Config& c) { c.nodeName = "Bàn trộn"; });
  hear(n->id(), "another name", "10.0.0.9", "ethernet");
  EXPECT_EQ(n->reach().name(n->id()), "Bàn trộn");
  // An id never heard gets a name made from its first six characters.
  EXPECT_EQ(n->reach().name("0123456789abcdef"), "Máy 012345");
  auto ref = n->reach().self();
  EXPECT_EQ(ref.id, n->id());
  EXPECT_EQ(ref.name, "Bàn trộn");
  EXPECT_TRUE(ref.addrs.empty());
  EXPECT_EQ(dumpJSON(toOJson(ref)).find("addrs"), std::string::npos);
}

}  // namespace
}  // namespace cuebolt::node
