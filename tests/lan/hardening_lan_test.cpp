// What one machine of the link can do to a node it has no password for: clients
// that never read their replies or trickle their bodies, and wrong passwords from
// many addresses of one IPv6 network. Real node programs, real sockets, and a link
// with a LAN's MTU (loopback's large one hides slow readers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "harness/harness.h"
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

// Connects from the calling thread's namespace; rcvbuf > 0 shrinks the receive
// buffer before connecting (so the window the node sees is small too). Returns -1
// when the connection fails.
int dial(const std::string& ip, int port, int rcvbuf = 0, const std::string& from = "") {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto fill = [&](const std::string& text, uint16_t p) {
    ss = {};
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(p);
      ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(p);
      ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
  };
  if (!from.empty()) {
    fill(from, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  fill(ip, static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAllOf(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t k = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (k <= 0) return;
    at += static_cast<size_t>(k);
  }
}

// The status of one exchange on a fresh connection, read with a time limit.
int statusOf(int fd, const std::string& request) {
  sendAllOf(fd, request);
  std::string got;
  char buf[4096];
  auto until = Clock::now() + 10s;
  while (got.find("\r\n") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(got.c_str() + 9);
}

struct Node {
  explicit Node(const NetnsLab& lab, const std::function<void(node::Config&)>& setup = {}) : lab(lab) {
    {
      auto store = node::loadConfig(dir.path());
      store->update([&](node::Config& c) {
        c.group = "cbt";
        if (setup) setup(c);
      });
    }
    proc = lab.run(0, [&] {
      return std::make_unique<NodeProcess>(
          NodeProcess::Options{.dir = dir.path(), .port = kHardeningPort, .env = {{"BOLTCUE_QUIET", ""}}});
    });
  }
  // The ping as another machine of the link (member i) sees it.
  int ping(int member) const {
    return lab.run(member, [&] {
      int fd = dial(lab.ipv4(0), kHardeningPort);
      return fd < 0 ? -1 : statusOf(fd, "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  }
  // A request that takes one of the node's handler threads (a page file), as member
  // i sees it. Ping takes none, so it cannot tell a machine that was turned away.
  int fetch(int member) const {
    return lab.run(member, [&] {
      int fd = dial(lab.ipv4(0), kHardeningPort);
      return fd < 0 ? -1 : statusOf(fd, "GET /favicon.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  }
  // The node's log lines as its own page sees them.
  Json logs() const {
    return lab.run(0, [&] { return get(kHardeningPort, "/ui/logs?after=0").json()["lines"]; });
  }

  const NetnsLab& lab;
  TempDir dir;
  std::unique_ptr<NodeProcess> proc;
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
      int fd = dial(lab.ipv4(0), kHardeningPort, 1024);
      ASSERT_GE(fd, 0);
      slow.fds.push_back(fd);
      sendAllOf(fd, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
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
      sendAllOf(fd, head + std::string((64 << 10) + 1, ' '));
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
      int fd = dial("fd35::100", kHardeningPort, 0, from);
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
