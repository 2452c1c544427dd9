// Links of a peer, the link picked for it, and the routes of a new job.
#include "node/peers/links.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/common/version.h"
#include "node/core/node.h"
#include "node/peers/reach.h"

namespace cuebolt::node {
namespace {

// Ages in the first two tests count back from this fixed instant in milliseconds, so freshness
// never depends on the clock of the machine running them.
constexpr int64_t kNow = 1'700'000'100'000;

// Takes an age and stores a point in time: an age of 5000 becomes kNow - 5000, so a larger age
// means the address was heard earlier.
PeerAddr addr(const std::string& ip, const std::string& kind, int64_t ageMs, const std::string& local = "") {
  return PeerAddr{ip, kind, local, kNow - ageMs};
}

// The key is the address text with its zone, if any; a repeated address would keep only the last
// entry.
std::map<std::string, PeerAddr> byKey(std::initializer_list<PeerAddr> list) {
  std::map<std::string, PeerAddr> m;
  for (auto& a : list) m[a.ip] = a;
  return m;
}

TEST(Links, BestAddressPerKind) {
  struct Case {
    std::string why;
    std::map<std::string, PeerAddr> addrs;
    // The rules apply in order: freshness, then family, then time. An age of 10000 still counts as
    // fresh, since IPv4 wins the second case with it, while 30000 is stale and loses to IPv6 in
    // the first.
    std::string best;
  } cases[] = {
      {"fresh beats stale, whatever the family",
       byKey({addr("fe80::1%2", "ethernet", 5000), addr("10.0.0.1", "ethernet", 30000)}), "fe80::1%2"},
      {"both fresh: IPv4 beats IPv6 seen later",
       byKey({addr("fe80::1%2", "ethernet", 1000), addr("10.0.0.1", "ethernet", 10000)}), "10.0.0.1"},
      {"both stale and IPv4: the later one",
       byKey({addr("10.0.0.1", "ethernet", 40000), addr("10.0.0.2", "ethernet", 20000)}), "10.0.0.2"},
  };
  for (auto& c : cases) {
    auto best = bestOfKind(c.addrs, kNow);
    // Checked before the lookup because operator[] would insert an empty entry for a missing kind
    // and hide the real failure.
    ASSERT_EQ(best.count("ethernet"), 1u) << c.why;
    EXPECT_EQ(best["ethernet"].ip, c.best) << c.why;
  }
  EXPECT_TRUE(bestOfKind(byKey({addr("10.0.0.1", "", 0)}), kNow).empty());  // no kind, no link
}

TEST(Links, LinksOfAPeerAreSortedAndShowTheAddressWithoutZone) {
  Peer p;
  // Three known kinds and two unknown ones, with ages on both sides of the freshness limit.
  p.addrs = byKey({addr("10.0.0.9", "wifi", 1000, "10.0.0.1"), addr("192.168.0.9", "ethernet", 20000, "192.168.0.1"),
                   addr("fe80::9%4", "thunderbolt", 1000, "169.254.1.1"), addr("10.9.9.9", "zz", 0),
                   addr("10.1.1.1", "yy", 0)});
  auto links = linksOf(p, kNow);
  // Stops the test here on a wrong count, as the indexes below would otherwise run past the end.
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0], (LinkView{"thunderbolt", "Thunderbolt", "fe80::9", "169.254.1.1", true, ""}));
  // The age of 20000 makes this link down, yet it stays ahead of the wifi link that is up: order
  // follows the kind, not the state.
  EXPECT_EQ(links[1], (LinkView{"ethernet", "LAN", "192.168.0.9", "192.168.0.1", false, ""}));
  EXPECT_EQ(links[2], (LinkView{"wifi", "Wi\u2011Fi", "10.0.0.9", "10.0.0.1", true, ""}));
  // Kinds outside the known set rank last, by address.
  EXPECT_EQ(links[3].ip, "10.1.1.1");
  EXPECT_EQ(links[4].ip, "10.9.9.9");
  EXPECT_EQ(links[3].label, "Mạng khác");
  EXPECT_EQ(dumpJSON(toOJson(links[2])), R"({"kind":"wifi","label":"Wi‑Fi","ip":"10.0.0.9","local":"10.0.0.1","up":true})");
}

TEST(Links, PickedLinkKeepsTheOperatorsChoiceWhenItExists) {
  std::vector<LinkView> links = {{"thunderbolt", "", "a", "", false, ""},
                                 {"ethernet", "", "b", "", true, ""},
                                 {"wifi", "", "c", "", true, ""}};
  // With no link up, the choice must fall back to list order.
  std::vector<LinkView> down = {{"ethernet", "", "b", "", false, ""}, {"wifi", "", "c", "", false, ""}};
  struct Case {
    std::string chosen;
    const std::vector<LinkView>* links;
    std::string want;
  } cases[] = {
      {"thunderbolt", &links, "thunderbolt"},  // chosen and present, though down
      {"direct", &links, "ethernet"},          // not offered: the first that is up
      {"", &links, "ethernet"},
      {"direct", &down, "ethernet"},  // none up: the first
  };
  for (auto& c : cases) EXPECT_EQ(pickedLink(c.chosen, *c.links), c.want) << c.chosen;
  // An empty list yields an empty kind, even when the operator has chosen one.
  EXPECT_EQ(pickedLink("wifi", {}), "");
}

TEST(Links, VersionsCompareAsNumbers) {
  // Parts compare as numbers, so 10 beats 3 in "1.4.10". A missing or unreadable part counts as 0:
  // "1.x" passes 1.0.0 but not 1.0.1. A lower-case v, outer spaces, a suffix such as -beta and a
  // fourth part do no harm; an upper-case V fails.
  struct Case {
    std::string v, min;
    bool ok;
  } cases[] = {
      {"1.4.10", "1.4.3", true}, {"v1.7", "1.7.0", true},  {"1.7.0-beta", "1.7.0", true},
      {"1.x", "1.0.0", true},    {"1.x", "1.0.1", false},  {"1.6.9", "1.7.0", false},
      {"", "1.7.0", false},      {"V1.7.0", "1.7.0", false}, {" 2 ", "1.7.0", true},
      {"1.7.0.5", "1.7.0", true},
  };
  for (auto& c : cases) EXPECT_EQ(versionAtLeast(c.v, c.min), c.ok) << c.v << " >= " << c.min;
}

// Route planning on a node object whose peer table the test fills.
class PlanRoutes : public ::testing::Test {
 protected:
  void SetUp() override { n = test::createNode(dir.path().string(), false, 0, false); }

  void hear(const std::string& id, const std::string& ver, const std::string& key, const std::string& kind,
            const std::string& local) {
    netx::Announce a;
    a.id = id;
    a.ver = ver;
    a.port = 40404;
    netx::Iface via;
    via.kind = kind;
    // The result is dereferenced unchecked, so local must be a valid IP literal.
    via.ip = *netx::IPAddr::parse(local);
    n->peers().seen(a, key, via, true);
  }

  // Declared before the node so that it is destroyed after it, and the folder outlives its user.
  test::TempDir dir;
  std::unique_ptr<Node> n;
};

TEST_F(PlanRoutes, OnlyPeersOfVersion170GetARouteOverTheRequestedOrPickedLink) {
  hear("old", "1.6.9", "10.0.0.2", "ethernet", "10.0.0.1");
  hear("blank", "", "10.0.0.3", "ethernet", "10.0.0.1");
  hear("new", "1.7.0", "10.0.0.4", "ethernet", "10.0.0.1");
  // The same id heard at a second address adds a link to the peer instead of replacing the first.
  hear("new", "1.7.0", "169.254.4.4", "direct", "169.254.1.1");
  hear("wifi", "1.7.2", "fe80::5%7", "wifi", "10.0.0.1");
  n->cfg().update([](Config& c) { c.links["wifi"] = "thunderbolt"; });

  Job job;
  for (auto id : {n->id(), std::string("old"), std::string("blank"), std::string("new"), std::string("wifi"),
                  std::string("stranger")})
    job.targets.push_back(NodeRef{.id = id});
  n->reach().plan(job, {{"new", "ethernet"}, {"wifi", "direct"}});
  // Six targets give two routes: this node itself, the 1.6.9 peer, the one with a blank version
  // and the unknown id get none.
  EXPECT_EQ(job.routes.size(), 2u);
  // The request for ethernet wins over direct, which the same peer gets below when nothing is
  // asked for.
  EXPECT_EQ(job.routes["new"], (Route{"ethernet", "10.0.0.1", "10.0.0.4", ""}));
  // Asked for a link it does not have and the operator's pick is absent: the first up.
  EXPECT_EQ(job.routes["wifi"], (Route{"wifi", "10.0.0.1", "fe80::5", ""}));

  // Without a request the picked link is the best one that is up.
  auto r = n->reach().route("new", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "direct");
  EXPECT_EQ(r->from, "169.254.1.1");
  EXPECT_FALSE(n->reach().route("stranger", ""));
}

TEST_F(PlanRoutes, AManualRouteHasNoOwnAddress) {
  netx::Announce a;
  a.id = "far";
  a.ver = "1.7.0";
  n->peers().seenManual("far.example:40404", "203.0.113.7", "manual", 2ms, a, "");
  auto r = n->peers().routeTo("far", "manual");
  ASSERT_TRUE(r);
  // The route leads to the numeric address, not to the host name the peer was entered under.
  EXPECT_EQ(*r, (Route{"manual", "", "203.0.113.7", ""}));
  // routeTo wants the exact kind and does not fall back to another link, unlike plan above.
  EXPECT_FALSE(n->peers().routeTo("far", "ethernet"));
}

}  // namespace
}  // namespace cuebolt::node
