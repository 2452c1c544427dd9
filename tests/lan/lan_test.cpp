// Real node programs in network namespaces joined by one link: they find each
// other by discovery alone, and lose each other when one stops.
#include <gtest/gtest.h>

#include "harness/harness.h"
#include "lan/lab_node.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test {
namespace {

using testsupport::NetnsLab;

constexpr int kLanPort = 40500;

// A node of the given group in member i.
struct LanNode : lan::LabNode {
  LanNode(const NetnsLab& lab, int i, const std::string& group)
      : LabNode(lab, i, kLanPort, [&](node::Config& c) { c.group = group; }) {}
};

TEST(Lan, NodesFindEachOtherByIPv4BroadcastAndLoseAStoppedOne) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  LanNode other(lab, 2, "khác");
  LanNode a(lab, 0, "cbt"), b(lab, 1, "cbt");

  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 15s)) << a.state().dump();
  auto pb = a.peer(b.id);
  EXPECT_EQ(pb["ip"], lab.ipv4(1));
  EXPECT_EQ(pb["port"], kLanPort);
  EXPECT_EQ(pb["name"], "node 1");
  EXPECT_EQ(pb["addrs"][0]["localIp"], lab.ipv4(0));
  auto st = a.state()["status"];
  EXPECT_EQ(st["listening"], true);
  ASSERT_TRUE(st["ifaces"].is_array()) << st.dump();
  EXPECT_EQ(st["ifaces"][0]["ip"], lab.ipv4(0));

  // A caller on the link is no operator, and the profiling routes are for this machine only.
  auto fromB = [&](const std::string& target) {
    return lab.run(1, [&] { return request(kLanPort, Call{.target = target, .host = lab.ipv4(0)}); });
  };
  auto prof = fromB("/debug/pprof/");
  EXPECT_EQ(prof.status, 403);
  EXPECT_EQ(prof.json()["error"], "chỉ dùng trên máy này");
  EXPECT_EQ(fromB("/ui/state").status, 401);

  // The node of another group is heard on the same link but never listed, and it
  // lists nobody.
  EXPECT_FALSE(eventually([&] { return !a.peer(other.id).is_null() || !other.state()["peers"].empty(); }, 5s));

  auto stopped = Clock::now();
  ASSERT_EQ(b.proc->stop(SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !a.online(b.id); }, 25s));
  // Offline 9 s after it was last heard, and it was heard until it stopped.
  EXPECT_GE(Clock::now() - stopped, 6s);
  EXPECT_FALSE(a.peer(b.id).is_null());  // still listed, as offline
}

TEST(Lan, ADiscoverySendErrorShowsInTheStatus) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 1, .ipv6 = false});
  // No route to the link's broadcast address: every announcement fails.
  const std::string bcast = lab.broadcast(), dev = lab.ifname(0);
  lab.ip(0, {"route", "del", "broadcast", bcast, "dev", dev, "table", "local"});
  lab.ip(0, {"route", "add", "unreachable", bcast + "/32"});
  LanNode a(lab, 0, "cbt");
  std::string err;
  EXPECT_TRUE(eventually(
      [&] {
        auto st = a.state()["status"];
        err = st.contains("netErr") ? st["netErr"].get<std::string>() : "";
        return err.find(bcast + ":40404: No route to host") != std::string::npos;
      },
      15s))
      << err;
}

TEST(Lan, NodesFindEachOtherByIPv6MulticastAloneAndPingOverTheLinkLocalAddress) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv4 = false});
  LanNode a(lab, 0, "cbt"), b(lab, 1, "cbt");
  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 15s)) << a.state().dump();
  auto pb = a.peer(b.id);
  std::string ip = pb["ip"];
  EXPECT_EQ(ip, lab.linkLocal6(1) + "%" + std::to_string(lab.ifindex(0))) << pb.dump();
  // The pinger reaches it through the zone of the link (first pass after 5 s).
  EXPECT_TRUE(eventually([&] { return a.peer(b.id)["rtt"].get<double>() > 0; }, 20s)) << a.peer(b.id).dump();
  EXPECT_TRUE(a.state()["status"]["ifaces"].is_null());  // no IPv4 address to list
}

}  // namespace
}  // namespace cuebolt::test
