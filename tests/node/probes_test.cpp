// The probe of typed-in addresses and the round-trip pinger, against fake peers on
// loopback addresses.
#include "node/peers/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "harness/harness.h"
#include "harness/served.h"
#include "netx/announce.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {
namespace {

using test::Served;

// A node that answers hello and ping with its record, counting the calls.
struct FakeNode {
  netx::Announce rec;
  std::atomic<int> hits{0};
  std::unique_ptr<Served> srv;
  FakeNode(std::string id, std::string group, std::string name, const std::string& addr = "127.0.0.1",
           int port = 0) {
    rec.app = "cuebolt";
    rec.id = std::move(id);
    rec.g = std::move(group);
    rec.name = std::move(name);
    rec.ver = "1.7.0";
    srv = std::make_unique<Served>(
        [this](http::ResponseWriter& w, http::Request& r) {
          ++hits;
          if (r.path != "/api/v1/hello" && r.path != "/api/v1/ping") return writeErr(w, 404, "không có");
          writeJSON(w, 200, toOJson(rec));
        },
        addr, port);
    rec.port = srv->port();
  }
  std::string at() const { return "127.0.0.1:" + std::to_string(srv->port()); }
};

class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self = cfg->get().nodeId;
  }
  ManualView probe(const std::string& addr) {
    peers.setManual({addr});
    probes.probeManual(Context::background(), addr);
    return peers.list(false).at(0);
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> cfg = loadConfig(dir.path());
  std::string self;
  int64_t now = 1'700'000'000'000;
  Peers peers{{}, [this] { return now; }};
  PeerClient client{*cfg, peers};
  // The node's interfaces as the test sets them.
  struct Ifaces final : Interfaces {
    std::vector<netx::Iface> list;
    std::vector<netx::Iface> ifaces() const override { return list; }
  } ifaces;
  std::map<std::string, std::vector<netx::IPAddr>> names;
  Logger log{dir.path(), false};
  // The lines of the log that hold a text.
  int logged(const std::string& text) const {
    int n = 0;
    for (const auto& l : log.since(0, 0)) n += l.msg.find(text) != std::string::npos;
    return n;
  }
  Probes probes{Probes::Deps{
      .cfg = *cfg,
      .peers = peers,
      .client = client,
      .ifaces = ifaces,
      .resolve = [this](const Context& ctx, const std::string& host) -> std::vector<netx::IPAddr> {
        if (auto ip = netx::IPAddr::parse(host)) return {*ip};
        auto it = names.find(host);
        if (it == names.end()) throw Error("no such host");
        return it->second;
      },
      .log = &log,
      // The claim check's wait is wound on the test's clock, never slept.
      .wait = [this](const Context&, Duration d) {
        waited += d;
        now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        if (duringWait) duringWait();
        return true;
      }}};
  Duration waited{};
  std::function<void()> duringWait;
};

TEST_F(ProbesTest, EachFailureEndsInItsOwnText) {
  FakeNode me(self, "cbt", "this one");
  FakeNode other("0123456789abcdef", "khác", "Studio \"B\"");
  int closed = test::freePort();
  names["empty.test"] = {};
  struct Case {
    std::string addr, err;
  } cases[] = {
      {me.at(), "đây là chính máy này"},
      {other.at(), R"(máy "Studio \"B\"" khác mã nhóm)"},
      {"nowhere.test:40404", "không phân giải được tên máy"},
      {"empty.test", "không phân giải được tên máy"},
      {"10.0.0.1:0", "cổng không hợp lệ"},
      {"http://:40500/", "thiếu địa chỉ"},
  };
  for (auto& c : cases) {
    auto v = probe(c.addr);
    EXPECT_EQ(v.err, c.err) << c.addr;
    EXPECT_FALSE(v.ok);
  }
  auto v = probe("127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(v.err.rfind("không kết nối được (", 0), 0u) << v.err;
  EXPECT_EQ(v.err.back(), ')');
  EXPECT_TRUE(peers.views({}).empty());  // none of them became a peer
}

TEST_F(ProbesTest, AGroupMemberBecomesAManualPeerReachedOverIPv4) {
  // Only the IPv4 answer of the name is served: probing the IPv6 one would fail.
  FakeNode b("feedfacecafebeef", "cbt", "Studio B", "127.0.0.31", test::freePort());
  names["studio-b.test"] = {*netx::IPAddr::parse("::1"), *netx::IPAddr::parse("127.0.0.31")};
  std::string addr = "http://studio-b.test:" + std::to_string(b.rec.port) + "/";
  auto v = probe(addr);
  EXPECT_TRUE(v.ok) << v.err;
  EXPECT_EQ(v.id, "feedfacecafebeef");
  EXPECT_EQ(b.hits, 1);

  auto views = peers.views({});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].online);
  EXPECT_EQ(views[0].manual, addr);
  EXPECT_EQ(views[0].ip, "127.0.0.31");
  EXPECT_EQ(views[0].kind, "manual");
  EXPECT_GT(views[0].rtt, 0);

  // An address inside a local subnet takes that interface's kind and address.
  netx::Iface lo;
  lo.kind = "ethernet";
  lo.ip = *netx::IPAddr::parse("127.0.0.1");
  lo.net = netx::IPNet{*netx::IPAddr::parse("127.0.0.0"), *netx::IPAddr::parse("255.0.0.0")};
  ifaces.list = {lo};
  probe(addr);
  views = peers.views({});
  EXPECT_EQ(views[0].kind, "ethernet");
  EXPECT_EQ(views[0].addrs[0].localIp, "127.0.0.1");
}

TEST_F(ProbesTest, AJobsOriginIsTakenOnlyWhereThatVeryNodeOfTheGroupAnswers) {
  const int port = test::freePort();
  const std::string id = "0a1b2c3d4e5f6071";
  FakeNode impostor("ffffffffffffffff", "cbt", "other", "127.0.0.51", port);
  FakeNode foreign(id, "khác", "other group", "127.0.0.52", port);
  FakeNode real(id, "cbt", "Máy A", "127.0.0.53", port);
  FakeNode later(id, "cbt", "Máy A", "127.0.0.54", port);
  names["a.test"] = {*netx::IPAddr::parse("127.0.0.53")};
  const Context bg = Context::background();

  // Names, zones that are not indexes, broadcast, multicast and unspecified
  // addresses are passed over without a call and use none of the three tries.
  EXPECT_TRUE(probes.probeNode(bg, id, port,
                               {"a.test", "255.255.255.255", "224.0.0.1", "0.0.0.0", "::", "ff02::1", "fe80::1%eth0",
                                "127.0.0.51", "127.0.0.52", "127.0.0.53", "127.0.0.54"}));
  EXPECT_EQ(impostor.hits, 1);
  EXPECT_EQ(foreign.hits, 1);
  EXPECT_EQ(real.hits, 1);
  EXPECT_EQ(later.hits, 0);
  auto views = peers.views({});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, id);
  EXPECT_TRUE(views[0].online);
  EXPECT_EQ(views[0].ip, "127.0.0.53");
  EXPECT_EQ(views[0].kind, "manual");
  EXPECT_EQ(views[0].manual, "");
  EXPECT_TRUE(peers.list(true).empty());  // no typed-in entry appears

  // Three different addresses at most, whatever follows them.
  peers.forget(id);
  EXPECT_FALSE(probes.probeNode(bg, id, port, {"127.0.0.51", "127.0.0.51", "127.0.0.52", "127.0.0.59", "127.0.0.53"}));
  EXPECT_EQ(impostor.hits, 2);
  EXPECT_EQ(foreign.hits, 2);
  EXPECT_EQ(real.hits, 1);
  // This node's own id, or no usable port, asks nobody.
  EXPECT_FALSE(probes.probeNode(bg, self, port, {"127.0.0.53"}));
  EXPECT_FALSE(probes.probeNode(bg, id, 0, {"127.0.0.53"}));
  EXPECT_FALSE(probes.probeNode(bg, id, 70000, {"127.0.0.53"}));
  EXPECT_EQ(real.hits, 1);
  EXPECT_TRUE(peers.views({}).empty());
}

TEST_F(ProbesTest, TheSystemResolverKnowsLocalhost) {
  auto ips = systemResolve(Context::background(), "localhost");
  bool v4 = false;
  for (auto& ip : ips) v4 = v4 || ip == *netx::IPAddr::parse("127.0.0.1");
  EXPECT_TRUE(v4);
  EXPECT_EQ(systemResolve(Context::background(), "10.1.2.3"), std::vector<netx::IPAddr>{*netx::IPAddr::parse("10.1.2.3")});
}

TEST_F(ProbesTest, ThePingerReachesPeersHeardWithinTwoMinutes) {
  int port = test::freePort();
  FakeNode old("0000000000000old", "cbt", "old", "127.0.0.41", port);
  FakeNode edge("000000000000edge", "cbt", "edge", "127.0.0.42", port);
  FakeNode recent("00000000000fresh", "cbt", "recent", "127.0.0.43", port);
  const int64_t t = now;
  auto hear = [&](FakeNode& n, const std::string& ip, int64_t ago) {
    now = t - ago;
    peers.seen(n.rec, ip, {}, false);
  };
  hear(old, "127.0.0.41", 121000);
  hear(edge, "127.0.0.42", 120000);
  hear(recent, "127.0.0.43", 100000);
  now = t;
  probes.pingPass(Context::background());
  EXPECT_EQ(old.hits, 0);
  EXPECT_EQ(edge.hits, 1);
  EXPECT_EQ(recent.hits, 1);
  EXPECT_TRUE(peers.online(recent.rec.id));  // marked as seen now
  EXPECT_FALSE(peers.online(old.rec.id));
  for (auto& v : peers.views({}))
    if (v.id == recent.rec.id) {
      EXPECT_GT(v.rtt, 0);
      EXPECT_EQ(v.addrs[0].seen, t);
    }
}

TEST_F(ProbesTest, APingAnsweredByAnotherGroupOrAnotherNodeIsNoSighting) {
  int port = test::freePort();
  // The machine moved to another group; its old address now answers for another
  // node of this group; the third answers as itself.
  FakeNode moved("00000000000moved", "khác", "moved", "127.0.0.45", port);
  FakeNode taken("0000000000000new", "cbt", "new", "127.0.0.46", port);
  FakeNode same("000000000000same", "cbt", "same", "127.0.0.47", port);
  const int64_t t = now;
  now = t - 60000;
  netx::Announce was = moved.rec;
  was.g = "cbt";
  peers.seen(was, "127.0.0.45", {}, false);
  netx::Announce gone = taken.rec;
  gone.id = "000000000000gone";
  peers.seen(gone, "127.0.0.46", {}, false);
  peers.seen(same.rec, "127.0.0.47", {}, false);
  now = t;
  probes.pingPass(Context::background());
  EXPECT_EQ(moved.hits, 1);
  EXPECT_EQ(taken.hits, 1);
  EXPECT_FALSE(peers.online(moved.rec.id)) << "an answer of another group is no sighting";
  EXPECT_FALSE(peers.online(gone.id)) << "an answer of another node is no sighting";
  EXPECT_TRUE(peers.online(same.rec.id));
  for (auto& v : peers.views({})) {
    if (v.id == same.rec.id) continue;
    EXPECT_EQ(v.rtt, 0) << v.id;
    EXPECT_EQ(v.seen, t - 60000) << v.id;
  }
}

// A datagram is no proof of identity: a known node heard at a new address gets it
// only when the node itself, asked where it is known, lists it; or when it no
// longer answers there, is no longer heard there, and answers at the new one.
TEST_F(ProbesTest, AKnownNodeHeardAtANewAddressGetsItOnlyWhenItListsItOrMovedThere) {
  const int port = test::freePort();
  const Context bg = Context::background();
  auto addrsOf = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& t : peers.targets(id)) out.push_back(t.ip);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Node B has two network cards; another machine of the link claims to be B.
  FakeNode b("00000000000000bb", "cbt", "Máy B", "127.0.0.61", port);
  b.rec.addrs = {"127.0.0.61", "127.0.0.62"};
  FakeNode forger("00000000000000bb", "cbt", "Máy B", "127.0.0.63", port);
  forger.rec.addrs = {"127.0.0.61", "127.0.0.62", "127.0.0.63"};
  peers.seen(b.rec, "127.0.0.61", {}, false);
  for (const char* at : {"127.0.0.62", "127.0.0.63"}) {
    EXPECT_FALSE(peers.heard(forger.rec, at, {}, false)) << at;
    probes.claim(AddrClaim{forger.rec, at, {}, false});
  }
  EXPECT_EQ(addrsOf(b.rec.id), (std::vector<std::string>{"127.0.0.61"})) << "nothing changes before the check";
  probes.claimPass(bg);
  EXPECT_EQ(addrsOf(b.rec.id), (std::vector<std::string>{"127.0.0.61", "127.0.0.62"}));
  // Once for the listed address; twice for the borrowed one (B may not have read a
  // new interface yet when first asked).
  EXPECT_EQ(b.hits, 3);
  EXPECT_GT(waited, 5s) << "asked again only after B has read its interfaces once more";
  EXPECT_EQ(forger.hits, 0) << "the claim is settled where B is known";
  EXPECT_EQ(logged("127.0.0.63 tự xưng là máy \"Máy B\" nhưng máy đó không có địa chỉ này — không tin"), 1);
  EXPECT_TRUE(peers.heard(b.rec, "127.0.0.62", {}, false)) << "a listed address is B's from then on";
  // A refused address is not looked at again for a minute.
  probes.claim(AddrClaim{forger.rec, "127.0.0.63", {}, false});
  probes.claimPass(bg);
  EXPECT_EQ(b.hits, 3);
  // A card B was given just now is heard before B lists it; asked again after the
  // wait, B lists it, and it is B's without a conflict.
  duringWait = [&] { b.rec.addrs.push_back("127.0.0.70"); };
  probes.claim(AddrClaim{b.rec, "127.0.0.70", {}, false});
  probes.claimPass(bg);
  duringWait = {};
  EXPECT_EQ(addrsOf(b.rec.id), (std::vector<std::string>{"127.0.0.61", "127.0.0.62", "127.0.0.70"}));
  EXPECT_EQ(b.hits, 5);
  EXPECT_EQ(logged("tự xưng là máy"), 1);

  // Node M moved: nothing answers at its known address any more.
  FakeNode m("00000000000000cc", "cbt", "Máy M", "127.0.0.65", port);
  netx::Announce old = m.rec;
  const int64_t t = now;
  now = t - 1000;
  peers.seen(old, "127.0.0.64", {}, false);
  now = t;
  // While it is still heard at its known address, nothing can be told yet.
  EXPECT_EQ(probes.checkClaim(bg, AddrClaim{old, "127.0.0.65", {}, false}), Probes::Verdict::Open);
  EXPECT_EQ(m.hits, 0);
  // Silent there for 9 s: its new address answers as M, and is M's.
  now = t + 9000;
  probes.claim(AddrClaim{old, "127.0.0.65", {}, false});
  probes.claimPass(bg);
  EXPECT_EQ(addrsOf(m.rec.id), (std::vector<std::string>{"127.0.0.64", "127.0.0.65"}));
  EXPECT_TRUE(peers.online(m.rec.id));
  EXPECT_EQ(logged("máy \"Máy M\" không còn trả lời ở địa chỉ cũ — nay ở 127.0.0.65"), 1);

  // For a node silent at its known address, a new address that does not answer as
  // that node, or not at all, is refused.
  netx::Announce n = m.rec;
  n.id = "00000000000000ee";
  n.name = "Máy N";
  now = t - 60000;
  peers.seen(n, "127.0.0.68", {}, false);
  now = t + 30000;
  FakeNode other("00000000000000dd", "cbt", "Máy D", "127.0.0.66", port);
  FakeNode foreign("00000000000000ee", "khác", "Máy N", "127.0.0.67", port);
  for (const char* at : {"127.0.0.66", "127.0.0.67", "127.0.0.69"})
    EXPECT_EQ(probes.checkClaim(bg, AddrClaim{n, at, {}, false}), Probes::Verdict::Refused) << at;
  EXPECT_EQ(logged("tự xưng là máy \"Máy N\" nhưng không trả lời như máy đó — không tin"), 3);
  EXPECT_EQ(addrsOf(n.id), (std::vector<std::string>{"127.0.0.68"}));
}

}  // namespace
}  // namespace cuebolt::node
