// The peer table on a clock the test winds forward.
#include "base/json.h"
#include "node/peers/peers.h"

#include <gtest/gtest.h>

#include "netx/kinds.h"

namespace cuebolt::node {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

struct Table {
  int64_t now = kT0;
  int changes = 0;
  Peers peers{[this] { ++changes; }, [this] { return now; }};
};

netx::Announce ann(const std::string& id, const std::string& name = "", int port = 40404) {
  netx::Announce a;
  a.app = "cuebolt";
  a.id = id;
  a.name = name;
  a.g = "cbt";
  a.port = port;
  a.ver = "1.7.0";
  return a;
}

netx::Iface iface(const std::string& ip, const std::string& kind) {
  netx::Iface i;
  i.name = "eth-" + kind;
  i.kind = kind;
  i.ip = *netx::IPAddr::parse(ip);
  return i;
}

std::vector<std::string> keys(const std::vector<Target>& ts) {
  std::vector<std::string> out;
  for (auto& t : ts) out.push_back(t.ip);
  return out;
}

TEST(Peers, TargetsPreferFreshThenPriorityThenIPv4ThenRecent) {
  Table t;
  auto a = ann("p1");
  // Heard in this order, each a second apart.
  t.peers.seen(a, "10.0.0.5", iface("10.0.0.1", "wifi"), true);
  t.now += 1000;
  t.peers.seen(a, "fe80::5%3", iface("10.0.0.2", "ethernet"), true);
  t.now += 1000;
  t.peers.seen(a, "192.168.1.5", iface("192.168.1.1", "ethernet"), true);
  t.now += 1000;
  t.peers.seen(a, "172.16.0.5", iface("172.16.0.1", "ethernet"), true);
  EXPECT_EQ(keys(t.peers.targets("p1")),
            (std::vector<std::string>{"172.16.0.5", "192.168.1.5", "fe80::5%3", "10.0.0.5"}));

  // 18 s after its last datagram an address is stale and goes after every fresh
  // one: the LAN address fe80::5 (18 s old) now comes after the Wi-Fi one.
  t.now += 16000;
  t.peers.seen(a, "10.0.0.5", iface("10.0.0.1", "wifi"), true);
  EXPECT_EQ(keys(t.peers.targets("p1")),
            (std::vector<std::string>{"172.16.0.5", "192.168.1.5", "10.0.0.5", "fe80::5%3"}));
  EXPECT_TRUE(t.peers.targets("nobody").empty());
}

TEST(Peers, TargetsCarryTheBaseAndBindOnlyForLinkLocalIPv4) {
  Table t;
  auto a = ann("p1", "", 40500);
  t.peers.seen(a, "169.254.7.9", iface("169.254.1.2", "direct"), true);
  t.peers.seen(a, "192.168.1.5", iface("192.168.1.1", "ethernet"), true);
  t.peers.seen(a, "fe80::5%3", iface("169.254.1.2", "direct"), true);
  auto ts = t.peers.targets("p1");
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0], (Target{"http://169.254.7.9:40500", "169.254.1.2", "direct", "169.254.7.9"}));
  EXPECT_EQ(ts[1], (Target{"http://[fe80::5%253]:40500", "", "direct", "fe80::5%3"}));
  EXPECT_EQ(ts[2], (Target{"http://192.168.1.5:40500", "", "ethernet", "192.168.1.5"}));
}

TEST(Peers, OnlineForNineSecondsAndTheListChangesOnlyWhenAPeerAppears) {
  Table t;
  auto a = ann("p1", "Máy A");
  t.peers.seen(a, "10.0.0.5", {}, false);
  EXPECT_EQ(t.changes, 1);
  for (int i = 0; i < 4; ++i) {
    t.now += 2000;  // announcing every 2 s
    t.peers.seen(a, "10.0.0.5", {}, false);
  }
  EXPECT_EQ(t.changes, 1);
  EXPECT_TRUE(t.peers.online("p1"));
  t.now += 8999;
  EXPECT_TRUE(t.peers.online("p1"));
  EXPECT_EQ(t.peers.onlineIDs(), std::vector<std::string>{"p1"});
  t.now += 1;
  EXPECT_FALSE(t.peers.online("p1"));
  EXPECT_TRUE(t.peers.onlineIDs().empty());
  t.peers.seen(a, "10.0.0.5", {}, false);  // back after a silence of 9 s
  EXPECT_EQ(t.changes, 2);

  // Without a matching interface the kind is "other", and a kind once known stays.
  auto v = t.peers.views({});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].addrs[0].kind, "other");
  t.peers.seen(a, "10.0.0.5", iface("10.0.0.1", "ethernet"), true);
  t.peers.seen(a, "10.0.0.5", {}, false);
  v = t.peers.views({});
  EXPECT_EQ(v[0].addrs[0].kind, "ethernet");
  EXPECT_EQ(v[0].addrs[0].localIp, "10.0.0.1");
}

// A peer heard with another start time than before has started again: the hook is
// told once, whichever way the news came (a datagram, a probe's answer), without the
// table's lock held. A first sighting, the same start time again, a record without
// one, or a datagram the table does not take is no restart.
TEST(Peers, ARestartIsToldOnceWhenAPeerComesBackWithAnotherStartTime) {
  Table t;
  std::vector<std::string> told;
  t.peers.onRestart([&](const std::string& id) {
    told.push_back(id);
    EXPECT_TRUE(t.peers.online(id));  // the table answers from inside the hook
  });
  auto a = ann("p1");
  a.boot = kT0 - 5000;
  const auto eth = iface("10.0.0.1", "ethernet");
  t.peers.seen(a, "10.0.0.5", eth, true);
  t.peers.seen(a, "10.0.0.5", eth, true);
  a.boot = 0;
  t.peers.seenAt("10.0.0.5", "ethernet", 1ms, a, "10.0.0.1");
  EXPECT_TRUE(told.empty());

  a.boot = kT0 + 1000;
  t.peers.seen(a, "10.0.0.5", eth, true);
  t.peers.seenAt("10.0.0.5", "ethernet", 1ms, a, "10.0.0.1");
  EXPECT_EQ(told, std::vector<std::string>{"p1"});

  a.boot = kT0 + 2000;
  t.peers.seenManual("10.0.0.5:40404", "10.0.0.5", "ethernet", 1ms, a, "10.0.0.1");
  EXPECT_EQ(told, (std::vector<std::string>{"p1", "p1"}));
  // Anyone can send a datagram in a known peer's name from elsewhere: not taken,
  // not a restart.
  a.boot = kT0 + 3000;
  EXPECT_FALSE(t.peers.heard(a, "10.0.0.66", eth, true));
  EXPECT_EQ(told.size(), 2u);
}

TEST(Peers, ManualEntriesKeepTheirProbeStateAndInternalOnesStayHidden) {
  Table t;
  t.peers.setManual({"b.local", "a.local:9000"});
  t.peers.setInternal({"127.0.0.1:41000", "a.local:9000"});  // a user entry is never taken over
  auto all = t.peers.list(true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].addr, "127.0.0.1:41000");
  EXPECT_TRUE(all[0].internal);
  EXPECT_FALSE(all[1].internal);
  auto shown = t.peers.list(false);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].addr, "a.local:9000");
  EXPECT_EQ(shown[1].addr, "b.local");
  EXPECT_EQ(t.changes, 0);  // the callers mark the hub themselves

  t.peers.manualFailed("b.local", "không phân giải được tên máy");
  t.peers.manualFailed("b.local", "không phân giải được tên máy");
  EXPECT_EQ(t.changes, 1);
  t.peers.manualFailed("not-listed", "x");
  EXPECT_EQ(t.changes, 1);

  t.peers.seenManual("b.local", "10.1.2.3", "manual", 1234567ns, ann("p9", "B"), "");
  EXPECT_EQ(t.changes, 2);
  t.peers.manualFailed("b.local", "không phân giải được tên máy");  // after a success: a change again
  EXPECT_EQ(t.changes, 3);
  auto b = t.peers.list(false)[1];
  EXPECT_EQ(dumpJSON(toOJson(b)), R"({"addr":"b.local","id":"p9","err":"không phân giải được tên máy","ok":false})");

  auto v = t.peers.views({});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].manual, "b.local");
  EXPECT_DOUBLE_EQ(v[0].rtt, 1.234);
  EXPECT_EQ(v[0].kind, "manual");
  EXPECT_EQ(v[0].kindLabel, "IP tay");

  t.peers.setManual({"a.local:9000"});
  EXPECT_EQ(t.peers.list(true).size(), 2u);  // b.local gone, the internal entry stays
  t.peers.setInternal({});
  EXPECT_EQ(t.peers.list(true).size(), 1u);
}

TEST(Peers, PruneDropsSilentPeersAndOldAddressesButKeepsOne) {
  Table t;
  auto a = ann("p1"), b = ann("p2");
  t.peers.seen(a, "10.0.0.5", {}, false);
  t.peers.seen(b, "10.0.0.6", {}, false);
  t.now += 601'000;
  t.peers.seen(a, "10.0.0.7", {}, false);
  t.peers.prune();
  auto v = t.peers.views({});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].addrs.size(), 1u);  // p1 lost its old address
  EXPECT_EQ(v[0].addrs[0].ip, "10.0.0.7");
  EXPECT_EQ(v[1].addrs.size(), 1u);  // p2 keeps its only one
  t.now += 3'000'000;                // p2 silent for more than 1 h
  t.peers.prune();
  EXPECT_EQ(t.peers.views({}).size(), 1u);
}

TEST(Peers, NamesVersionsAndAddressesByOwnIP) {
  Table t;
  EXPECT_EQ(t.peers.name("0123456789abcdef"), "Máy 012345");
  EXPECT_EQ(t.peers.name("abcdef"), "abcdef");
  auto a = ann("0123456789abcdef", "", 40404);
  t.peers.seen(a, "10.0.0.5", iface("10.0.0.1", "ethernet"), true);
  EXPECT_EQ(t.peers.name("0123456789abcdef"), "Máy 012345");  // an empty announced name
  t.peers.setName("0123456789abcdef", "Sân khấu");
  t.peers.setName("0123456789abcdef", "");
  t.peers.setName("unknown", "X");
  EXPECT_EQ(t.peers.name("0123456789abcdef"), "Sân khấu");
  t.peers.setName("0123456789abcdef", std::string("Sân") + '\0' + " khấu\x1b" + "[2J");
  EXPECT_EQ(t.peers.name("0123456789abcdef"), "Sân khấu[2J") << "control characters never stay in a name";
  t.peers.seen(ann("0123456789abcdef", "Máy\r\nchiếu", 40404), "10.0.0.5", iface("10.0.0.1", "ethernet"), true);
  EXPECT_EQ(t.peers.name("0123456789abcdef"), "Máychiếu");
  t.peers.setName("0123456789abcdef", "Sân khấu");
  EXPECT_EQ(t.peers.version("0123456789abcdef"), "1.7.0");
  EXPECT_EQ(t.peers.version("unknown"), "");

  t.now += 1000;
  t.peers.seen(a, "10.0.0.6", iface("10.0.0.1", "ethernet"), true);
  t.peers.seen(a, "fe80::6%4", iface("10.0.0.1", "ethernet"), true);
  auto via = t.peers.addrsVia("0123456789abcdef", "10.0.0.1");
  ASSERT_EQ(via.size(), 3u);
  EXPECT_EQ(via.back(), "10.0.0.5");  // most recently seen first
  EXPECT_TRUE(t.peers.addrsVia("0123456789abcdef", "10.0.0.2").empty());

  EXPECT_TRUE(t.peers.freshIP("0123456789abcdef", "fe80::6"));  // zone cut before comparing
  t.now += 18000;
  EXPECT_FALSE(t.peers.freshIP("0123456789abcdef", "10.0.0.6"));
}

TEST(Peers, ViewsShowTheBestFreshAddressAndSortOnlineFirstByName) {
  Table t;
  auto zed = ann("z1", "zed");
  zed.keep = true;
  zed.lock = true;
  t.peers.seen(zed, "10.0.0.9", iface("10.0.0.1", "wifi"), true);
  t.peers.seen(zed, "169.254.3.3", iface("169.254.1.1", "direct"), true);
  t.now += 20000;  // both stale now
  t.peers.seen(zed, "10.0.0.9", iface("10.0.0.1", "wifi"), true);
  t.peers.seen(ann("a1", "Alpha"), "10.0.0.2", {}, false);
  t.peers.seen(ann("b1", "beta"), "10.0.0.3", {}, false);
  auto rem = ann("r1", "Resolume 2");
  rem.al = true;
  rem.via = "direct";
  rem.viaIp = "169.254.9.9";
  t.peers.seen(rem, "10.0.0.4", iface("10.0.0.1", "ethernet"), true);
  t.now += 9000;
  t.peers.seen(ann("o1", "offline-soon"), "10.0.0.8", {}, false);
  t.now += 1;
  t.peers.seen(ann("c1", "Cam"), "10.0.0.7", {}, false);

  auto v = t.peers.views({"b1"});
  std::vector<std::string> order;
  for (auto& p : v) order.push_back(p.id);
  // Online first (c1, o1), by lower-cased name; then the others the same way.
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "o1", "a1", "b1", "r1", "z1"}));
  EXPECT_TRUE(v[3].excluded);
  EXPECT_FALSE(v[2].excluded);

  const PeerView& z = v[5];
  // Addresses by priority; the shown one is the first fresh one (the Wi-Fi one).
  ASSERT_EQ(z.addrs.size(), 2u);
  EXPECT_EQ(z.addrs[0].ip, "169.254.3.3");
  EXPECT_EQ(z.ip, "10.0.0.9");
  EXPECT_EQ(z.kind, "wifi");
  EXPECT_EQ(z.kindLabel, "Wi\u2011Fi");
  ASSERT_EQ(z.links.size(), 2u);
  EXPECT_EQ(z.links[0].kind, "direct");

  const PeerView& r = v[4];
  EXPECT_TRUE(r.agentless);
  EXPECT_EQ(r.kind, "direct");
  EXPECT_EQ(r.kindLabel, "Cáp trực tiếp");
  EXPECT_EQ(r.ip, "10.0.0.4");
  EXPECT_TRUE(r.links.empty());

  std::string js = dumpJSON(toOJson(z));
  EXPECT_EQ(js.substr(0, js.find("\"addrs\"")),
            R"({"id":"z1","name":"zed","os":"","ver":"1.7.0","online":false,"ip":"10.0.0.9","port":40404,)"
            R"("kind":"wifi","kindLabel":"Wi‑Fi","rtt":0.0,"res":"","recv":false,"keep":true,"locked":true,)"
            R"("excluded":false,"seen":1700000020000,)");
  EXPECT_EQ(dumpJSON(toOJson(v[2])).find("keep"), std::string::npos);
}

TEST(Peers, ParseManualAddresses) {
  struct Case {
    std::string in, host;
    int port;
    std::string err;
  } cases[] = {
      {" http://studio-b.local/ ", "studio-b.local", 40404, ""},
      {"https://10.0.0.5:41000//", "10.0.0.5", 41000, ""},
      {"[fe80::1]:40500", "fe80::1", 40500, ""},
      {"fe80::1", "fe80::1", 40404, ""},  // a bare IPv6 address
      {"10.0.0.5:0", "", 0, "cổng không hợp lệ"},
      {"10.0.0.5:65536", "", 0, "cổng không hợp lệ"},
      {"10.0.0.5:http", "", 0, "cổng không hợp lệ"},
      {":40404", "", 0, "thiếu địa chỉ"},
      {"", "", 0, "thiếu địa chỉ"},
      {"  ", "", 0, "thiếu địa chỉ"},
  };
  for (auto& c : cases) {
    if (c.err.empty()) {
      auto hp = parseManual(c.in);
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    } else {
      try {
        parseManual(c.in);
        ADD_FAILURE() << c.in;
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), c.err) << c.in;
      }
    }
  }
}

}  // namespace
}  // namespace cuebolt::node
