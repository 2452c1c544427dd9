// Finding Resolume webservers on the local subnets: a node in one namespace of a lab
// sweeps the lab's link, where two fake Resolumes listen (one of them at two
// addresses). The sweep touches only the lab's own link.
#include <gtest/gtest.h>

#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "netx/ifaces.h"
#include "node/api/remote.h"
#include "node/core/node.h"
#include "support/netns.h"

namespace cuebolt::test {
namespace {

using testsupport::NetnsLab;

Json fixture(int64_t firstClip) {
  return Json{{"product", {{"name", "Arena"}, {"major", 7}, {"minor", 18}, {"micro", 2}}},
              {"layers", Json::array({Json{{"name", "L"},
                                           {"clips", Json::array({Json{{"path", "/show/a.mov"},
                                                                       {"raw", {{"id", firstClip}}}}})}}})}};
}

TEST(RemoteFind, SweepsTheLinkAndGroupsTheAddressesOfOneResolume) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  lab.ip(1, {"addr", "add", "198.18.0.12/24", "dev", lab.ifname(1)});
  fakes::FakeResolume a(fixture(501)), b(fixture(777));
  int port = lab.run(1, [&] { return a.start("0.0.0.0"); });
  lab.run(2, [&] { b.start(lab.ipv4(2), port); });

  TempDir home;
  ::setenv("BOLTCUE_QUIET", "1", 1);
  auto n = lab.run(0, [&] {
    auto made = test::createNode(home.path().string(), false, freePort(), false);
    made->start();
    return made;
  });
  auto find = [&](const Json& body) {
    return lab.run(0, [&] {
      Call c{.method = "POST", .target = "/ui/remote/find", .headers = {{"X-Cbt-UI", "1"}}, .body = body.dump()};
      c.timeout = 40s;
      return request(n->port(), c);
    });
  };
  auto t0 = Clock::now();
  auto r = find({{"port", port}});
  auto took = Clock::now() - t0;
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // Every host of the /24 but the node's own address; most of them never answer, so
  // only connection attempts side by side finish this well within the call's limit.
  EXPECT_GE(j["tried"], 253);
  EXPECT_LT(took, 25s);
  ASSERT_EQ(j["found"].size(), 2u) << j.dump();
  Json one = j["found"][0], two = j["found"][1];
  ASSERT_EQ(one["hosts"].size(), 2u) << j.dump();
  EXPECT_EQ(one["hosts"][0]["ip"], lab.ipv4(1));
  EXPECT_EQ(one["hosts"][1]["ip"], "198.18.0.12");
  EXPECT_EQ(one["product"], "Arena 7.18.2");
  EXPECT_NE(one["hosts"][0]["kind"], "other");  // the lab's link holds it
  ASSERT_EQ(two["hosts"].size(), 1u);
  EXPECT_EQ(two["hosts"][0]["ip"], lab.ipv4(2));
  EXPECT_FALSE(one.contains("self"));

  // A typed address comes first, a port out of range is Resolume's default, and a
  // body that cannot be read is ignored.
  auto none = find({{"port", 70000}, {"extra", {" 198.19.5.5 "}}});
  EXPECT_EQ(none.json(), Json({{"found", Json::array()}, {"tried", j["tried"].get<int>() + 1}})) << none.body;
  EXPECT_EQ(find("not json").status, 200);
  n->stop();
}

TEST(RemoteFind, RunsAtMost64AttemptsAtOnceAndStopsAtItsLimit) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 1, .ipv6 = false});
  // Nobody answers on the link: every attempt waits for its own limit.
  auto ifaces = lab.run(0, [] { return netx::listIfaces(true); });
  node::FindOptions opt{.port = 8080};
  for (auto& ip : netx::sweepList(ifaces)) opt.sweep.push_back(ip.string());
  ASSERT_GE(opt.sweep.size(), 253u);
  int probes = 0;
  auto probe = [&](const Context&, const std::string&, int) {
    ++probes;
    return node::ResFound{};
  };
  auto t0 = Clock::now();
  auto res = lab.run(0, [&] { return node::findResolume(Context::background(), opt, probe); });
  auto took = Clock::now() - t0;
  EXPECT_EQ(res.mostAtOnce, 64);
  EXPECT_EQ(probes, 1);  // only the probe of this computer's own Resolume
  EXPECT_LT(took, 8 * opt.connectLimit);  // 253 attempts of 600 ms, 64 at a time

  auto ctx = Context::background().withTimeout(1s);
  opt.connectLimit = 5s;
  t0 = Clock::now();
  res = lab.run(0, [&] { return node::findResolume(ctx, opt, probe); });
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(res.tried, static_cast<int>(opt.sweep.size()));
  EXPECT_TRUE(res.found.empty());
}

}  // namespace
}  // namespace cuebolt::test
