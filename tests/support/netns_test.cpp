/*
 * Exercises NetnsLab against the real kernel: traffic between members, single-family labs, removal
 * after a failed build, and programs started inside a member. Each test first skips where
 * namespaces cannot be made. A socket stays in the namespace it was created in, so the first test
 * opens sockets through lab.run and then reads them from the main thread.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/netns.h"

namespace cuebolt::testsupport {
namespace {

// ip keeps each named namespace as a file under this folder, so a file check is enough.
bool namespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

// Sends one UDP datagram from member `from` to addr:port and receives it in member
// `to`: the link carries traffic between the members.
TEST(NetnsLab, MembersShareOneLinkAndEverythingGoesAway) {
  CUEBOLT_REQUIRE_NETNS();
  // Kept outside the inner block, whose end destroys the lab, so the names can still be checked
  // afterwards.
  std::vector<std::string> names;
  {
    NetnsLab lab({.members = 3});
    ASSERT_EQ(lab.size(), 3);
    for (int i = 0; i < lab.size(); ++i) {
      names.push_back(lab.name(i));
      EXPECT_TRUE(namespaceExists(lab.name(i)));
      // A thread that entered member i sees its interface under its index, and only there.
      int seen = lab.run(i, [&] { return static_cast<int>(if_nametoindex(lab.ifname(i).c_str())); });
      EXPECT_EQ(seen, lab.ifindex(i));
      // if_nametoindex returns 0 for a name that is unknown in the calling thread's namespace.
      EXPECT_EQ(if_nametoindex(lab.ifname(i).c_str()), 0u) << "the host must not see lab interfaces";
      EXPECT_EQ(lab.ipv4(i), "198.18.0." + std::to_string(i + 1));
      EXPECT_EQ(lab.linkLocal6(i).rfind("fe80:", 0), 0u) << lab.linkLocal6(i);
    }

    // Member 2 listens; member 0 sends to its IPv4 address, to the broadcast
    // address and to its IPv6 link-local address.
    int rx4 = lab.run(2, [] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // The address stays zero, meaning any local address, so this one socket receives both the
      // direct and the broadcast datagram. It is bound before anything is sent, as a datagram to
      // an unbound port is lost.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5555);
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      return s;
    });
    int rx6 = lab.run(2, [] {
      int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // Without this the IPv6 socket would also claim IPv4 port 5555, which rx4 already holds, and
      // bind would fail.
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(5555);
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      return s;
    });
    // A lost datagram then fails the test after ten seconds instead of hanging it.
    timeval tv{10, 0};
    setsockopt(rx4, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(rx6, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    lab.run(0, [&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // The kernel refuses to send to a broadcast address without this option.
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      for (auto dst : {lab.ipv4(2), lab.broadcast()}) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5555);
        inet_pton(AF_INET, dst.c_str(), &sa.sin_addr);
        // The payload is the destination address itself, so the receiver can tell which of the two
        // datagrams arrived.
        EXPECT_EQ(sendto(s, dst.data(), dst.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(dst.size()));
      }
      close(s);
      int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa6{};
      sa6.sin6_family = AF_INET6;
      sa6.sin6_port = htons(5555);
      // A link-local address does not say which link it is on. The index is the sender's, member
      // 0's, because it selects the outgoing interface.
      sa6.sin6_scope_id = static_cast<uint32_t>(lab.ifindex(0));
      inet_pton(AF_INET6, lab.linkLocal6(2).c_str(), &sa6.sin6_addr);
      EXPECT_EQ(sendto(s6, "six", 3, 0, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6), 3);
      close(s6);
    });
    char buf[64];
    // A set, so the order of arrival does not matter.
    std::set<std::string> got;
    for (int k = 0; k < 2; ++k) {
      ssize_t n = recv(rx4, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "datagram " << k << " did not arrive";
      got.insert(std::string(buf, static_cast<size_t>(n)));
    }
    EXPECT_EQ(got, (std::set<std::string>{lab.ipv4(2), lab.broadcast()}));
    ssize_t n6 = recv(rx6, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n6 > 0 ? static_cast<size_t>(n6) : 0), "six");
    close(rx4);
    close(rx6);
  }
  for (const auto& n : names) EXPECT_FALSE(namespaceExists(n)) << n;
}

TEST(NetnsLab, FamiliesCanBeLeftOut) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab v4only({.members = 1, .ipv6 = false});
  EXPECT_EQ(v4only.linkLocal6(0), "");
  EXPECT_EQ(v4only.ip(0, {"-6", "-o", "addr", "show", "dev", v4only.ifname(0)}), "");
  NetnsLab v6only({.members = 1, .ipv4 = false});
  EXPECT_EQ(v6only.ipv4(0), "");
  EXPECT_EQ(v6only.ip(0, {"-4", "-o", "addr", "show", "dev", v6only.ifname(0)}), "");
  EXPECT_NE(v6only.linkLocal6(0), "");
}

TEST(NetnsLab, AFailedBuildLeavesNothingBehind) {
  CUEBOLT_REQUIRE_NETNS();
  // Other test processes make namespaces at the same time: look at this one's only.
  auto ours = [] {
    std::string mine = "cbn-" + std::to_string(getpid()) + "-", found;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns"))
      if (e.path().filename().string().rfind(mine, 0) == 0) found += e.path().filename().string() + " ";
    return found;
  };
  // An address that `ip` refuses makes the build fail after namespaces exist.
  EXPECT_THROW(NetnsLab({.members = 2, .subnet = "198.18.300"}), std::runtime_error);
  EXPECT_EQ(ours(), "");
}

TEST(NetnsLab, ProgramsRunInsideAMember) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2});
  auto argv = lab.execPrefix(1);
  for (const char* a : {"ip", "-o", "-4", "addr", "show", "scope", "global"}) argv.push_back(a);
  std::string out = mustRun(argv);
  EXPECT_NE(out.find(lab.ifname(1)), std::string::npos) << out;
  EXPECT_NE(out.find(lab.ipv4(1) + "/24"), std::string::npos) << out;
  EXPECT_EQ(out.find(lab.ipv4(0)), std::string::npos) << out;
}

}  // namespace
}  // namespace cuebolt::testsupport
