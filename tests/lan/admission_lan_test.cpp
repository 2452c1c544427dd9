// One machine of the link that takes many addresses, against a node it has no
// password for: slow readers of media over 38 addresses must not shut out the
// operator or a genuine peer, and wrong passwords over many addresses go no faster
// than the node allows. Three machines as it was found: the node, a genuine peer
// (a node program the node found by discovery) and the attacker, on a link with a
// LAN's MTU.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "harness/harness.h"
#include "lan/lab_node.h"
#include "node/api/auth.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test::admission {
namespace {

using testsupport::NetnsLab;

constexpr int kPort = 40530;

using lan::dial;
using lan::sendAll;
using lan::Timed;

// One exchange on a fresh connection to the node's port.
Timed timed(const std::string& ip, const std::string& from, const std::string& request) {
  return lan::timed(ip, kPort, from, request);
}

// A node program in member i with discovery on.
struct LanNode : lan::LabNode {
  LanNode(const NetnsLab& lab, int i, const std::function<void(node::Config&)>& setup = {})
      : LabNode(lab, i, kPort, setup) {}
};

// Slow readers: each connection asks for a large media file with the group code
// (it is public) and takes a little of it every second, never enough to be cut for
// silence, never enough to end.
struct SlowReaders {
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::jthread reader;

  void start() {
    reader = std::jthread([this] {
      char buf[2048];
      while (!stop) {
        for (int fd : fds) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        std::this_thread::sleep_for(1s);
      }
    });
  }
  ~SlowReaders() {
    stop = true;
    if (reader.joinable()) reader.join();
    for (int fd : fds) ::close(fd);
  }
};

TEST(AdmissionLan, SlowReadersOnManyAddressesLeaveTheOperatorAndPeersServed) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  for (int i = 0; i < 3; ++i) lab.ip(i, {"link", "set", lab.ifname(i), "mtu", "1500"});
  // The attacker's 38 addresses: its own and 37 more of the link's network.
  std::vector<std::string> theirs{lab.ipv4(2)};
  for (int i = 100; i < 137; ++i) {
    theirs.push_back("198.18.0." + std::to_string(i));
    lab.ip(2, {"addr", "add", theirs.back() + "/24", "dev", lab.ifname(2)});
  }
  LanNode a(lab, 0), b(lab, 1);
  ASSERT_TRUE(eventually([&] { return a.online(b.id); }, 20s)) << "the genuine peer was never found";
  // A file much larger than any socket buffer takes (holes read as zeros).
  const fs::path big = a.dir.path() / "media" / "big.mov";
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::resize_file(big, 256ull << 20);
  }
  const std::string flood = "GET /api/v1/media?path=" + big.string() +
                            " HTTP/1.1\r\nHost: 198.18.0.1\r\nX-Cbt-Group: cbt\r\n\r\n";
  const std::string page = "GET /ui/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                           "\r\nConnection: close\r\n\r\n";
  const std::string peerCall = "GET /api/v1/hash/nojob/0 HTTP/1.1\r\nHost: 198.18.0.1\r\nX-Cbt-Group: cbt\r\n"
                               "X-Cbt-From: " + b.id + "\r\nConnection: close\r\n\r\n";

  for (size_t addrs : {size_t{1}, theirs.size()}) {
    SCOPED_TRACE(std::to_string(addrs) + " attacker addresses");
    SlowReaders crowd;
    lab.run(2, [&] {
      // More than the node has connections for (512), spread over the addresses.
      for (int i = 0; i < 700; ++i) {
        int fd = dial(lab.ipv4(0), kPort, theirs[i % addrs], 1024);
        if (fd < 0) continue;
        crowd.fds.push_back(fd);
        sendAll(fd, flood);
      }
    });
    crowd.start();
    std::this_thread::sleep_for(2s);  // the node takes in what it takes

    // Page calls from this machine and peer calls from the genuine peer, side by
    // side with the flood; the bound on each is for a hang, far above a normal
    // answer (a thread freed by a slow reader takes 20 s at least).
    std::vector<double> pageSecs, peerSecs;
    int pageBad = 0, peerBad = 0;
    for (int k = 0; k < 12; ++k) {
      auto p = lab.run(0, [&] { return timed("127.0.0.1", "", page); });
      auto q = lab.run(1, [&] { return timed(lab.ipv4(0), lab.ipv4(1), peerCall); });
      pageSecs.push_back(p.secs);
      peerSecs.push_back(q.secs);
      if (p.status != 200 || p.secs > 8) ++pageBad;
      if (q.status != 200 || q.secs > 8) ++peerBad;
      EXPECT_EQ(p.status, 200) << "page call " << k;
      EXPECT_EQ(q.status, 200) << "peer call " << k;
    }
    auto outsider = lab.run(2, [&] { return timed(lab.ipv4(0), theirs[0], page); });
    std::sort(pageSecs.begin(), pageSecs.end());
    std::sort(peerSecs.begin(), peerSecs.end());
    std::printf(
        "[figures] %zu addresses, %zu slow readers: page calls median %.3f s max %.3f s (%d of 12 failed or slow); "
        "peer calls median %.3f s max %.3f s (%d of 12); a new outsider call: %d in %.3f s\n",
        addrs, crowd.fds.size(), pageSecs[6], pageSecs.back(), pageBad, peerSecs[6], peerSecs.back(), peerBad,
        outsider.status, outsider.secs);
    EXPECT_EQ(pageBad, 0);
    EXPECT_EQ(peerBad, 0);
  }
  EXPECT_EQ(lab.run(0, [&] { return timed("127.0.0.1", "", page); }).status, 200);
}

// Every address has its own four free tries; the node lets callers from elsewhere
// fail only so often in all. The person at the door meets the wait too; the
// operator at the node's own machine signs in all the same.
TEST(AdmissionLan, WrongPasswordsFromManyAddressesGoNoFasterThanTheNodeAllows) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 3, .ipv6 = false});
  std::vector<std::string> theirs{lab.ipv4(2)};
  for (int i = 100; i < 129; ++i) {
    theirs.push_back("198.18.0." + std::to_string(i));
    lab.ip(2, {"addr", "add", theirs.back() + "/24", "dev", lab.ifname(2)});
  }
  LanNode a(lab, 0, [](node::Config& c) { c.adminPass = node::hashPassword("mật khẩu đúng"); });
  auto login = [&](const std::string& from, const std::string& password) {
    std::string body = "{\"password\":\"" + password + "\"}";
    std::string req = "POST /ui/login HTTP/1.1\r\nHost: show.example\r\nX-Cbt-UI: 1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (from == "127.0.0.1") return lab.run(0, [&] { return timed("127.0.0.1", "", req).status; });
    return lab.run(from == lab.ipv4(1) ? 1 : 2, [&] { return timed(lab.ipv4(0), from, req).status; });
  };
  ASSERT_TRUE(eventually([&] { return login(theirs[0], "sai") > 0; }, 60s));
  int checked = 1;
  auto start = Clock::now();
  for (int round = 0; round < 4; ++round)
    for (const auto& from : theirs)
      if (login(from, "sai") == 401) ++checked;
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[figures] %d of %zu wrong passwords checked in %.1f s from %zu addresses\n", checked,
              4 * theirs.size() + 1, took, theirs.size());
  // Within the minute the node allows its share and no more (the loop may outlast
  // a minute on a loaded machine: then one more share).
  EXPECT_LE(checked, node::LoginGuard::kNodeFailsPerMinute * (1 + static_cast<int>(took / 60)));
  // The genuine user at another machine waits too, with the seconds to wait; the
  // operator at the node itself does not.
  EXPECT_EQ(login(lab.ipv4(1), "mật khẩu đúng"), 429);
  EXPECT_EQ(login("127.0.0.1", "mật khẩu đúng"), 200);
}

}  // namespace
}  // namespace cuebolt::test::admission
