// Where a receiver fetches along its route, and the bookkeeping that makes a route
// change reach running downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "harness/harness.h"
#include "node/receive/routing.h"

namespace cuebolt::node {
namespace {

netx::Iface routeIface(const std::string& ip, const std::string& net, int prefix, const std::string& kind) {
  netx::Iface i;
  i.name = "eth";
  i.kind = kind;
  i.ip = *netx::IPAddr::parse(ip);
  netx::IPNet n;
  n.ip = *netx::IPAddr::parse(net);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  n.mask = netx::IPAddr::fromU32(mask);
  i.net = n;
  return i;
}

Job jobFrom(std::vector<std::string> addrs) {
  Job j;
  j.id = "j";
  j.origin.id = "origin";
  j.origin.port = 40404;
  j.origin.addrs = std::move(addrs);
  return j;
}

std::vector<std::string> bases(const std::vector<Target>& ts) {
  std::vector<std::string> out;
  for (auto& t : ts) out.push_back(t.base + (t.local.empty() ? "" : " @" + t.local));
  return out;
}

TEST(RouteTargets, FollowTheRoutesAddressesOrSayTheRouteIsNotUsable) {
  TargetWorld w;
  w.ownZone = [](const std::string& a) -> std::optional<int> {
    if (a == "10.0.0.2") return 0;
    if (a == "fe80::2") return 12;
    return std::nullopt;
  };
  w.seenVia = [](const std::string& own) -> std::vector<std::string> {
    if (own == "10.0.0.2") return {"10.0.0.1", "10.0.0.7"};
    return {};
  };
  w.ifaces = {routeIface("10.0.0.2", "10.0.0.0", 24, "ethernet"), routeIface("192.168.1.5", "192.168.1.0", 24, "wifi")};
  w.originAt = [](const std::string& a) { return a == "10.0.0.1" || a == "fe80::1"; };

  struct Case {
    const char* why;
    Route route;
    std::vector<std::string> addrs;
    bool usable;
    std::vector<std::string> want;
  } cases[] = {
      {"`to` not an own address", {.kind = "ethernet", .from = "10.0.0.1", .to = "10.9.9.9"}, {}, false, {}},
      {"from first, then the origin as seen through `to`, bound to `to`",
       {.kind = "ethernet", .from = "10.0.0.1", .to = "10.0.0.2"},
       {},
       true,
       {"http://10.0.0.1:40404 @10.0.0.2", "http://10.0.0.7:40404 @10.0.0.2"}},
      {"no `from`: the addresses seen through `to`",
       {.kind = "ethernet", .to = "10.0.0.2"},
       {},
       true,
       {"http://10.0.0.1:40404 @10.0.0.2", "http://10.0.0.7:40404 @10.0.0.2"}},
      {"an IPv6 link-local `from` gets the zone of `to`; nothing is bound",
       {.kind = "direct", .from = "fe80::1", .to = "fe80::2"},
       {},
       true,
       {"http://[fe80::1%2512]:40404"}},
      {"a route without addresses: usable, no target yet", {.kind = "ethernet"}, {}, true, {}},
      // A route names addresses, and whoever passes for the origin names the route.
      {"a `from` where the origin is not known is never fetched from",
       {.kind = "ethernet", .from = "127.0.0.1", .to = "10.0.0.2"},
       {},
       true,
       {"http://10.0.0.1:40404 @10.0.0.2", "http://10.0.0.7:40404 @10.0.0.2"}},
      {"nor is one on another segment", {.kind = "direct", .from = "fe80::66", .to = "fe80::2"}, {}, true, {}},
  };
  for (const auto& c : cases) {
    auto [ts, usable] = targetsAlong(c.route, jobFrom(c.addrs), w);
    EXPECT_EQ(usable, c.usable) << c.why;
    EXPECT_EQ(bases(ts), c.want) << c.why;
  }

  // Nobody seen through `to`: the origin's advertised addresses in the subnet of `to`.
  TargetWorld quiet = w;
  quiet.seenVia = [](const std::string&) { return std::vector<std::string>{}; };
  auto [ts, usable] = targetsAlong({.kind = "ethernet", .to = "10.0.0.2"},
                                   jobFrom({"192.168.1.9", "10.0.0.1", "10.0.0.3"}), quiet);
  EXPECT_TRUE(usable);
  EXPECT_EQ(bases(ts), (std::vector<std::string>{"http://10.0.0.1:40404 @10.0.0.2", "http://10.0.0.3:40404 @10.0.0.2"}));
}

TEST(RouteTargets, ManualRoutesPreferAddressesNoLocalSubnetHolds) {
  std::vector<netx::Iface> ifaces = {routeIface("10.0.0.2", "10.0.0.0", 24, "ethernet")};
  auto known = [](const Job& j) {
    return [&j](const std::string& a) { return originKnownAt(j, {"172.16.0.9%3"}, a); };
  };
  const Job some = jobFrom({"10.0.0.1", "172.16.0.4", "fe80::9"});
  EXPECT_EQ(bases(looseTargetsOf({.kind = "manual", .from = "10.0.0.1"}, some, ifaces, known(some))),
            (std::vector<std::string>{"http://10.0.0.1:40404", "http://172.16.0.4:40404", "http://[fe80::9]:40404"}));
  const Job all = jobFrom({"10.0.0.1", "10.0.0.3"});
  auto allTargets = looseTargetsOf({.kind = "manual"}, all, ifaces, known(all));
  EXPECT_EQ(bases(allTargets), (std::vector<std::string>{"http://10.0.0.1:40404", "http://10.0.0.3:40404"}))
      << "every address when all lie in local subnets";
  for (auto& t : allTargets) EXPECT_EQ(t.kind, "manual");

  // An offer's manual route to this machine itself, or to a machine the offerer
  // cannot reach, is not followed; an address the peer table knows the origin at is.
  for (const char* elsewhere : {"127.0.0.1", "10.0.0.2", "10.0.0.66", "::1"})
    EXPECT_EQ(bases(looseTargetsOf({.kind = "manual", .from = elsewhere}, all, ifaces, known(all))), bases(allTargets))
        << elsewhere;
  EXPECT_EQ(bases(looseTargetsOf({.kind = "manual", .from = "172.16.0.9"}, all, ifaces, known(all))),
            (std::vector<std::string>{"http://172.16.0.9:40404"}));
}

TEST(RouteTargets, ARouteKeepsItsShareOnlyWhenItIsOneOfThisNodesOwn) {
  const std::vector<std::string> shares = {"\\\\res\\media", "/mnt/res"};
  EXPECT_EQ(withOwnShare({.kind = "ethernet", .share = "/mnt/res"}, shares).share, "/mnt/res");
  for (const char* other : {"\\\\attacker\\share", "/etc", "/mnt/res/..", ""}) {
    Route r = withOwnShare({.kind = "ethernet", .from = "10.0.0.1", .to = "10.0.0.2", .share = other}, shares);
    EXPECT_EQ(r, (Route{.kind = "ethernet", .from = "10.0.0.1", .to = "10.0.0.2"})) << other;
  }
}

TEST(RouteKicks, AKickCancelsTheJobsDownloadsAndEachUnregistersItself) {
  RouteKicks k;
  int a = 0, b = 0, other = 0;
  auto undoA = k.watch("j", 0, [&] { ++a; });
  auto undoB = k.watch("j", 1, [&] { ++b; });
  auto undoO = k.watch("x", 0, [&] { ++other; });
  k.kick("j");
  EXPECT_EQ(a + b, 2);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(k.watched("j"), 2u) << "a kick does not unregister";
  // A newer registration of the same file outlives the older one's removal.
  int newer = 0;
  auto undoA2 = k.watch("j", 0, [&] { ++newer; });
  undoA();
  undoB();
  k.kick("j");
  EXPECT_EQ(newer, 1);
  undoA2();
  EXPECT_EQ(k.watched("j"), 0u);
  undoO();
}

TEST(RouteKicks, PullsForOneJobAreFiveSecondsApartAndTheOwnAddressTableIsCached) {
  RouteKicks k;
  auto t0 = Clock::now();
  EXPECT_TRUE(k.mayPull("j", t0));
  EXPECT_FALSE(k.mayPull("j", t0 + 4s));
  EXPECT_TRUE(k.mayPull("other", t0 + 4s));
  EXPECT_TRUE(k.mayPull("j", t0 + 5s));

  int builds = 0;
  auto list = [&] {
    ++builds;
    return RouteKicks::AddrTable{{"10.0.0.2", 0}, {"fe80::2", 7}};
  };
  EXPECT_EQ(k.own("10.0.0.2", list), (std::pair<int, bool>{0, true}));
  EXPECT_EQ(k.own("fe80:0:0::2", list), (std::pair<int, bool>{7, true})) << "compared in canonical form";
  EXPECT_EQ(k.own("10.0.0.3", list), (std::pair<int, bool>{0, false}));
  EXPECT_EQ(k.own("not an address", list), (std::pair<int, bool>{0, false}));
  EXPECT_EQ(builds, 1);
}

// Interface lists leave the loopback interface out, yet a route received on the
// loopback address is on this machine as long as the machine runs.
TEST(RouteKicks, LoopbackAddressesAreAlwaysOwn) {
  RouteKicks k;
  auto none = [] { return RouteKicks::AddrTable{{"10.0.0.2", 0}}; };
  for (const char* a : {"127.0.0.1", "127.0.0.5", "::1", "0:0::1"})
    EXPECT_EQ(k.own(a, none), (std::pair<int, bool>{0, true})) << a;
  EXPECT_EQ(k.own("128.0.0.1", none), (std::pair<int, bool>{0, false}));
}

// Every download along a route watches the own address it receives on. One thread
// looks at all of them; only the downloads of an address that went are told, once.
TEST(AddrWatch, OneThreadWatchesEveryDownloadAndTellsOnlyThoseWhoseAddressWent) {
  std::mutex mu;
  std::set<std::string> own{"10.0.0.2", "10.0.0.3"};
  std::atomic<int> looks{0};
  AddrWatch w(
      [&](const std::string& a) {
        ++looks;
        std::lock_guard g(mu);
        return own.count(a) > 0;
      },
      5ms);
  std::atomic<int> lostA{0}, lostB{0}, removed{0};
  std::vector<std::function<void()>> undo;
  for (int i = 0; i < 50; ++i) {
    undo.push_back(w.watch("10.0.0.2", [&] { ++lostA; }));
    undo.push_back(w.watch("10.0.0.3", [&] { ++lostB; }));
  }
  auto gone = w.watch("10.0.0.2", [&] { ++removed; });
  gone();  // removed before its address goes: never told
  EXPECT_EQ(w.threadsStarted(), 1);
  {
    std::lock_guard g(mu);
    own.erase("10.0.0.2");
  }
  ASSERT_TRUE(test::eventually([&] { return lostA == 50; }));
  // A few more looks: nobody is told twice, and the address still here is quiet.
  const int seen = looks;
  ASSERT_TRUE(test::eventually([&] { return looks >= seen + 3; }));
  EXPECT_EQ(lostA, 50);
  EXPECT_EQ(lostB, 0);
  EXPECT_EQ(removed, 0);

  for (auto& u : undo) u();
  w.stop();
  auto late = w.watch("10.0.0.9", [&] { ++lostB; });
  EXPECT_EQ(w.threadsStarted(), 1);
  late();

  // The loopback address cannot go while the machine runs: nothing watches it.
  AddrWatch lo([](const std::string&) { return false; }, 5ms);
  int told = 0;
  auto u1 = lo.watch("127.0.0.1", [&] { ++told; });
  auto u2 = lo.watch("::1", [&] { ++told; });
  EXPECT_EQ(lo.threadsStarted(), 0);
  u1();
  u2();
}

}  // namespace
}  // namespace cuebolt::node
