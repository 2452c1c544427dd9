// What one machine of the link can do to a node it has no password for: clients
// that never read their replies or trickle their bodies, and wrong passwords from
// many addresses of one IPv6 network. Real node programs, real sockets, and a link
// with a LAN's MTU (loopback's large one hides slow readers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "harness/harness.h"
#include "lan/lab_node.h"
#include "node/api/auth.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test {
namespace {

using testsupport::NetnsLab;

constexpr int kHardeningPort = 40520;

// Sockets made inside a member that send a request and then read nothing.
struct Crowd {
  std::vector<int> fds;
  ~Crowd() {
    for (int fd : fds) ::close(fd);
  }
};

using lan::dial;
using lan::sendAll;

// The status of one exchange on a fresh connection, read with a time limit.
int statusOf(int fd, const std::string& request) { return lan::exchange(fd, request, 10s).status; }

// The node, in member 0.
struct Node : lan::LabNode {
  explicit Node(const NetnsLab& lab, const std::function<void(node::Config&)>& setup = {})
      : LabNode(lab, 0, kHardeningPort, setup) {}
  // The ping as another machine of the link (member i) sees it.
  int ping(int from) const {
    return lab.run(from, [&] {
      int fd = dial(lab.ipv4(0), kHardeningPort);
      return fd < 0 ? -1 : statusOf(fd, "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  }
  // A request that takes one of the node's handler threads (a page file), as member
  // i sees it. Ping takes none, so it cannot tell a machine that was turned away.
  int fetch(int from) const {
    return lab.run(from, [&] {
      int fd = dial(lab.ipv4(0), kHardeningPort);
      return fd < 0 ? -1 : statusOf(fd, "GET /favicon.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  }
};

TEST(HardeningLan, ClientsThatNeverReadLeaveTheNodeServingAndAreCutQuietly) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  for (int i = 0; i < 3; ++i) {
    lab.ip(i, {"link", "set", lab.ifname(i), "mtu", "1500"});
    EXPECT_NE(lab.ip(i, {"link", "show", lab.ifname(i)}).find("mtu 1500"), std::string::npos);
  }
  Node n(lab);

  // One machine asks for the operator page's script, the largest file a page loads
  // (some 170 KB, far more than its socket takes in), over 140 connections with a
  // 1 KiB receive buffer and never reads.
  Crowd slow;
  lab.run(1, [&] {
    for (int i = 0; i < 140; ++i) {
      int fd = dial(lab.ipv4(0), kHardeningPort, "", 1024);
      ASSERT_GE(fd, 0);
      slow.fds.push_back(fd);
      sendAll(fd, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  });
  // Once the slow machine is turned away itself, another is still served.
  ASSERT_TRUE(eventually([&] { return n.fetch(1) == 503; }, 20s)) << "the node never turned the machine away";
  EXPECT_EQ(n.ping(1), 200) << "a machine turned away still sees the node online";
  int status = -1;
  EXPECT_TRUE(eventually([&] { return (status = n.fetch(2)) == 200; }, 20s)) << "answered " << status;

  // The node gives up on replies no one reads: the slow machine itself is served
  // again while its connections stay open, and nothing of it is an internal error.
  // A reply that fits the server's reply buffer has left its handler before it
  // stalls, so the server ends that connection without a line; a handler caught in
  // a stalled reply writes one plain line.
  EXPECT_TRUE(eventually([&] { return n.fetch(1) == 200; }, 90s)) << "the slow machine is served again";
  Json lines = n.logs();
  for (const auto& l : lines) {
    const std::string msg = l["msg"];
    EXPECT_NE(l["level"], "error") << msg;
    if (msg.find("ngắt kết nối") == std::string::npos) continue;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "no stack trace: " << msg;
  }
}

TEST(HardeningLan, TrickledBodiesOfOneMachineLeaveTheNodeServingOthers) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  Node n(lab);
  // 135 item commands with the broadcast group code: each sends its first 64 KiB
  // and a byte, then nothing more.
  Crowd trickles;
  const std::string head =
      "POST /api/v1/cmd HTTP/1.1\r\nHost: x\r\nX-Cbt-Group: cbt\r\nContent-Length: 1000000\r\n\r\n";
  lab.run(1, [&] {
    for (int i = 0; i < 135; ++i) {
      int fd = dial(lab.ipv4(0), kHardeningPort);
      ASSERT_GE(fd, 0);
      trickles.fds.push_back(fd);
      sendAll(fd, head + std::string((64 << 10) + 1, ' '));
    }
  });
  // Once the trickling machine is turned away itself, another is still served.
  EXPECT_TRUE(eventually([&] { return n.fetch(1) == 503; }, 20s)) << "the node never turned the machine away";
  EXPECT_EQ(n.ping(1), 200) << "a machine turned away still sees the node online";
  int status = -1;
  EXPECT_TRUE(eventually([&] { return (status = n.fetch(2)) == 200; }, 20s)) << "answered " << status;
}

TEST(HardeningLan, WrongPasswordsFromManyAddressesOfOneIPv6NetworkLockItOut) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv4 = false, .ipv6 = true});
  lab.ip(0, {"addr", "add", "fd35::100/64", "dev", lab.ifname(0), "nodad"});
  std::vector<std::string> mine;
  for (int i = 1; i <= 30; ++i) {
    mine.push_back("fd35::" + std::to_string(i));
    lab.ip(1, {"addr", "add", mine.back() + "/64", "dev", lab.ifname(1), "nodad"});
  }
  Node n(lab, [](node::Config& c) { c.adminPass = node::hashPassword("mật khẩu đúng"); });

  auto login = [&](const std::string& from, const std::string& password) {
    return lab.run(1, [&] {
      int fd = dial("fd35::100", kHardeningPort, from);
      if (fd < 0) return -1;
      std::string body = "{\"password\":\"" + password + "\"}";
      return statusOf(fd, "POST /ui/login HTTP/1.1\r\nHost: show.example\r\nX-Cbt-UI: 1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    });
  };
  // The node may still be settling on its addresses: wait until it answers (each
  // try checks a password, slow on purpose, slower in an instrumented build).
  ASSERT_TRUE(eventually([&] { return login(mine[0], "sai") > 0; }, 60s));
  int checked = 1;
  for (int round = 0; round < 4; ++round)
    for (const auto& from : mine)
      if (login(from, "sai") == 401) ++checked;
  EXPECT_LE(checked, 5) << "wrong passwords checked from one /64";
  EXPECT_EQ(login(mine.back(), "mật khẩu đúng"), 429) << "locked out, the right password included";
}

}  // namespace
}  // namespace cuebolt::test
