// A guest on another machine of the link opens the guest view of a node.
#include <gtest/gtest.h>

#include "harness/harness.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test {
namespace {

using testsupport::NetnsLab;

constexpr int kGuestPort = 40510;

// Runs the node in member 0 and sends each guest request from member 1, so the request arrives
// over the link and not over loopback.
TEST(GuestLan, AGuestElsewhereSeesTheLinkItCameOnAndGetsAHandOffToken) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  TempDir dir;
  node::Config cfg;
  {
    // The store goes out of scope before the program starts on the same directory. The copy in cfg
    // lets the test sign and check sessions as the node does.
    auto store = node::loadConfig(dir.path());
    store->update([](node::Config& c) { c.guestPass = "guest-record"; });
    cfg = store->get();
  }
  auto proc = lab.run(0, [&] {
    return std::make_unique<NodeProcess>(
        NodeProcess::Options{.dir = dir.path(), .port = kGuestPort, .env = {{"BOLTCUE_QUIET", ""}}});
  });
  const std::string hostIP = lab.ipv4(0);
  auto view = [&](const std::string& cookie) {
    return lab.run(1, [&] {
      Call c;
      c.host = hostIP;
      c.target = "/ui/guest";
      if (!cookie.empty()) c.headers = {{"Cookie", "cbts=" + cookie}};
      return request(kGuestPort, c);
    });
  };

  EXPECT_EQ(view("").status, 401) << "no role without a session";
  const std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  // The address list may still be empty just after the start, so the view is fetched again until
  // it has an entry.
  Json v;
  ASSERT_TRUE(eventually([&] {
    v = view(guest).json();
    return !v["host"]["addrs"].empty();
  })) << v.dump();
  EXPECT_EQ(v["operator"], false);
  // Stays null if no listed address is the one the guest called, which the assertion after the
  // loop catches.
  Json mine = nullptr;
  for (const auto& a : v["host"]["addrs"])
    if (a["ip"] == hostIP) mine = a;
  ASSERT_FALSE(mine.is_null()) << v["host"].dump();
  EXPECT_EQ(mine["name"], lab.ifname(0));
  EXPECT_EQ(v["host"]["via"], mine) << "the link the request came in on";

  ASSERT_TRUE(v["handoff"].is_string());
  const std::string handoff = v["handoff"];
  // The node made this token, and it is checked here with the test's own copy of the
  // configuration.
  EXPECT_EQ(node::sessionRole(cfg, handoff, node::unixNow()), "guest");
  // 30 minutes are 1800 s, so 1801 s from now is past the end even if the token was issued within
  // this very second.
  EXPECT_EQ(node::sessionRole(cfg, handoff, node::unixNow() + 1801), "") << "valid for 30 minutes";
  // The token is a session of its own.
  EXPECT_EQ(view(handoff).json()["operator"], false);
}

}  // namespace
}  // namespace cuebolt::test
