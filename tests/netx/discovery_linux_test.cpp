// Discovery between real sockets, in network namespaces made for each test: no
// datagram leaves them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <algorithm>

#include "netx/discovery.h"
#include "support/netns.h"

namespace cuebolt::netx {
namespace {

using testsupport::NetnsLab;
using testsupport::NsThread;

constexpr auto kWait = 20s;  // bound of every wait; discovery itself needs 2 to 4 s

struct Sighting {
  Announce a;
  std::string key;
  Iface via;
  bool found;
};

// The owner side of a discovery service: records what it is handed.
class Recorder : public Discovery::Mediator {
 public:
  explicit Recorder(Announce self) : self_(std::move(self)) {}

  Announce self() override { return self_; }
  void onAnnounce(const Announce& a, const std::string& key, const Iface& via, bool found) override {
    {
      std::lock_guard g(mu_);
      seen_.push_back({a, key, via, found});
    }
    cv_.notify_all();
  }
  void logf(const std::string& line) override {
    {
      std::lock_guard g(mu_);
      logs_.push_back(line);
    }
    cv_.notify_all();
  }
  Clock::time_point now() override { return Clock::now() + skew.load(); }

  // Waits until pred holds over the sightings and log lines; false after kWait.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return pred(seen_, logs_); });
  }
  std::vector<Sighting> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<std::string> logs() {
    std::lock_guard g(mu_);
    return logs_;
  }

  std::atomic<Duration> skew{Duration::zero()};

 private:
  const Announce self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sighting> seen_;
  std::vector<std::string> logs_;
};

Announce record(const std::string& id, const std::string& group) {
  Announce a;
  a.app = "cuebolt";
  a.id = id;
  a.name = "Máy " + id.substr(0, 4);
  a.g = group;
  a.port = 8080;
  a.os = "Linux";
  a.ver = "1.7.0";
  a.boot = 1700000000000;
  return a;
}

size_t countFrom(const std::vector<Sighting>& s, const std::string& id, bool v6) {
  size_t n = 0;
  for (const auto& x : s)
    if (x.a.id == id && (x.key.find(':') != std::string::npos) == v6) ++n;
  return n;
}

// One node's discovery running inside a lab member until destroyed.
struct Station {
  Station(const NetnsLab& lab, int i, const std::string& id, const std::string& group)
      : rec(record(id, group)), disc(Discovery::create(rec)), scope(Context::background()) {
    thread.emplace(lab, i, [this] { disc->run(scope.ctx()); });
  }
  ~Station() {
    scope.cancel();
    thread.reset();
  }
  Recorder rec;
  std::unique_ptr<Discovery> disc;
  CancelScope scope;
  std::optional<NsThread> thread;
};

// Status getters have no event to wait on; look again every 10 ms, at most kWait.
template <class Pred>
bool eventually(Pred pred) {
  auto until = Clock::now() + kWait;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int udpSocket(int family, const std::string& ip, int port, uint32_t zone = 0) {
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    int one = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_scope_id = zone;
    inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr);
    rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) ADD_FAILURE() << "bind " << ip << ":" << port << ": " << std::strerror(errno);
  return s;
}

struct Datagram {
  std::optional<Announce> a;
  int srcPort = 0;
};

Datagram receive(int s) {
  char buf[4096];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return {};
  Datagram d;
  d.a = decodeAnnounce(std::string_view(buf, static_cast<size_t>(n)));
  d.srcPort = ntohs(from.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&from)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
  return d;
}

class DiscoveryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests run discovery for real, inside their own namespaces.
    if (const char* q = std::getenv("BOLTCUE_QUIET")) saved = q;
    unsetenv("BOLTCUE_QUIET");
  }
  void TearDown() override {
    if (saved) setenv("BOLTCUE_QUIET", saved->c_str(), 1);
  }
  std::optional<std::string> saved;
};

TEST_F(DiscoveryNet, PeersFindEachOtherByIPv4BroadcastAlone) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  Station a(lab, 0, "aaaa000000000001", "crew"), b(lab, 1, "bbbb000000000002", "crew");
  auto sees = [](const std::string& id) {
    return [id](const std::vector<Sighting>& s, auto&) { return countFrom(s, id, false) > 0; };
  };
  ASSERT_TRUE(a.rec.waitFor(sees("bbbb000000000002")));
  ASSERT_TRUE(b.rec.waitFor(sees("aaaa000000000001")));

  for (const auto& s : a.rec.seen()) {
    EXPECT_EQ(s.a.id, "bbbb000000000002");
    EXPECT_EQ(s.a.g, "crew");
    EXPECT_EQ(s.key, lab.ipv4(1));
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.via.name, lab.ifname(0));
    EXPECT_EQ(s.via.kind, "ethernet");
    EXPECT_EQ(s.via.ip.string(), lab.ipv4(0));
  }
  EXPECT_TRUE(a.disc->listening());
  auto ifs = a.disc->ifaces();
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].ip.string(), lab.ipv4(0));
  EXPECT_EQ(a.rec.logs().at(0), "mạng: LAN " + lab.ipv4(0) + " (" + lab.ifname(0) + ")");
  EXPECT_EQ(a.disc->sendError(), "");
}

TEST_F(DiscoveryNet, PeersFindEachOtherByIPv6MulticastAlone) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv4 = false});
  Station a(lab, 0, "aaaa000000000001", "crew"), b(lab, 1, "bbbb000000000002", "crew");
  ASSERT_TRUE(a.rec.waitFor([](auto& s, auto&) { return countFrom(s, "bbbb000000000002", true) > 0; }));
  ASSERT_TRUE(b.rec.waitFor([](auto& s, auto&) { return countFrom(s, "aaaa000000000001", true) > 0; }));

  for (const auto& s : a.rec.seen()) {
    EXPECT_EQ(s.a.id, "bbbb000000000002");
    // The key carries the index of the interface it came through, in this namespace.
    EXPECT_EQ(s.key, lab.linkLocal6(1) + "%" + std::to_string(lab.ifindex(0)));
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.via.name, lab.ifname(0));
    EXPECT_EQ(s.via.kind, "ethernet");
    EXPECT_EQ(s.via.ip.string(), lab.linkLocal6(0));
    EXPECT_FALSE(s.via.net);
  }
  EXPECT_TRUE(a.disc->ifaces().empty());
}

TEST_F(DiscoveryNet, OwnDatagramsAndOtherGroupsAreDropped) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 4});
  Station a(lab, 0, "aaaa000000000001", "crew"), c(lab, 1, "cccc000000000003", "crew");
  Station b(lab, 2, "bbbb000000000002", "khác"), b2(lab, 3, "bbbb000000000022", "khác");

  // B hears its own group by broadcast and by multicast: more sightings than the
  // answers to its queries, so some were sent to the whole link, A's member too.
  ASSERT_TRUE(b.rec.waitFor([](auto& s, auto&) {
    return countFrom(s, "bbbb000000000022", false) >= 3 && countFrom(s, "bbbb000000000022", true) >= 3;
  }));
  // Datagrams are read in order; two more from C on each path after that mean A has
  // read whatever the other group sent before.
  auto seen = a.rec.seen();
  size_t v4 = countFrom(seen, "cccc000000000003", false), v6 = countFrom(seen, "cccc000000000003", true);
  ASSERT_TRUE(a.rec.waitFor([&](auto& s, auto&) {
    return countFrom(s, "cccc000000000003", false) >= v4 + 2 && countFrom(s, "cccc000000000003", true) >= v6 + 2;
  }));

  auto onlyFrom = [](Recorder& r, const std::string& id) {
    for (const auto& s : r.seen()) EXPECT_EQ(s.a.id, id) << "key " << s.key;
  };
  onlyFrom(a.rec, "cccc000000000003");
  onlyFrom(b.rec, "bbbb000000000022");
  onlyFrom(c.rec, "aaaa000000000001");
}

TEST_F(DiscoveryNet, QueriesAreAnsweredAtTheDiscoveryPort) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2});
  Station a(lab, 0, "aaaa000000000001", "crew");
  ASSERT_TRUE(eventually([&] { return a.disc->listening(); }));

  Announce q = record("9999000000000009", "crew");
  q.t = "q";
  const std::string query = encodeAnnounce(q);
  // From member 1, ask by IPv4 and by IPv6 from a throw-away port; the answers
  // must come to the discovery port.
  auto [ans4, ans6] = lab.run(1, [&] {
    int rx4 = udpSocket(AF_INET, lab.ipv4(1), 40404);
    int tx4 = udpSocket(AF_INET, lab.ipv4(1), 0);
    uint32_t zone = static_cast<uint32_t>(lab.ifindex(1));
    int rx6 = udpSocket(AF_INET6, lab.linkLocal6(1), 40404, zone);
    int tx6 = udpSocket(AF_INET6, lab.linkLocal6(1), 0, zone);
    sockaddr_in to4{};
    to4.sin_family = AF_INET;
    to4.sin_port = htons(40404);
    inet_pton(AF_INET, lab.ipv4(0).c_str(), &to4.sin_addr);
    EXPECT_GT(sendto(tx4, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4), 0);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(40404);
    to6.sin6_scope_id = zone;
    inet_pton(AF_INET6, lab.linkLocal6(0).c_str(), &to6.sin6_addr);
    EXPECT_GT(sendto(tx6, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 0);
    auto r = std::make_pair(receive(rx4), receive(rx6));
    for (int s : {rx4, tx4, rx6, tx6}) close(s);
    return r;
  });
  for (const auto* d : {&ans4, &ans6}) {
    ASSERT_TRUE(d->a) << "no answer";
    EXPECT_EQ(d->a->app, "cuebolt");
    EXPECT_EQ(d->a->t, "a");
    EXPECT_EQ(d->a->id, "aaaa000000000001");
    EXPECT_EQ(d->a->name, "Máy aaaa");
  }
  EXPECT_EQ(ans4.srcPort, 40404) << "an IPv4 query is answered through the listener";

  // The query itself reached the owner like any datagram of the group.
  ASSERT_TRUE(a.rec.waitFor([](auto& s, auto&) { return s.size() >= 2; }));
  std::set<std::string> keys;
  for (const auto& s : a.rec.seen()) {
    EXPECT_EQ(s.a.t, "q");
    keys.insert(s.key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{lab.ipv4(1), lab.linkLocal6(1) + "%" + std::to_string(lab.ifindex(0))}));
}

TEST_F(DiscoveryNet, AKickSendsAQueryAtOnce) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  int rx = lab.run(1, [&] { return udpSocket(AF_INET, lab.broadcast(), 40404); });
  Station a(lab, 0, "aaaa000000000001", "crew");
  // The start sends one query, then announcements only while nothing changes.
  auto first = receive(rx);
  ASSERT_TRUE(first.a);
  EXPECT_EQ(first.a->t, "q");
  auto second = receive(rx);
  ASSERT_TRUE(second.a);
  EXPECT_EQ(second.a->t, "a");
  a.disc->kick();
  std::string t;
  for (int i = 0; i < 5 && t != "q"; ++i) {
    auto d = receive(rx);
    ASSERT_TRUE(d.a) << "no query after the kick";
    t = d.a->t;
  }
  EXPECT_EQ(t, "q");
  close(rx);
}

TEST_F(DiscoveryNet, AnAddressChangeIsNoticedAtTheNextRefresh) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  Station a(lab, 0, "aaaa000000000001", "crew");
  ASSERT_TRUE(a.rec.waitFor([](auto&, auto& logs) { return logs.size() == 1; }));
  lab.ip(0, {"addr", "add", "198.18.7.1/24", "brd", "+", "dev", lab.ifname(0)});
  ASSERT_TRUE(a.rec.waitFor([](auto&, auto& logs) { return logs.size() == 2; }));
  const std::string entry = " (" + lab.ifname(0) + ")";
  EXPECT_EQ(a.rec.logs()[1], "mạng: LAN " + lab.ipv4(0) + entry + " | LAN 198.18.7.1" + entry);
  EXPECT_EQ(a.disc->ifaces().size(), 2u);
}

TEST_F(DiscoveryNet, ASendErrorShowsForThirtySeconds) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  const std::string bcast = lab.broadcast(), dev = lab.ifname(0);
  // No route to the broadcast address in member 0.
  lab.ip(0, {"route", "del", "broadcast", bcast, "dev", dev, "table", "local"});
  lab.ip(0, {"route", "add", "unreachable", bcast + "/32"});
  int rx = lab.run(1, [&] { return udpSocket(AF_INET, bcast, 40404); });

  Station a(lab, 0, "aaaa000000000001", "crew");
  ASSERT_TRUE(eventually([&] { return !a.disc->sendError().empty(); }));
  EXPECT_NE(a.disc->sendError().find("->" + bcast + ":40404: No route to host"), std::string::npos)
      << a.disc->sendError();

  // The route is back: a broadcast gets through, and later sends succeed.
  lab.ip(0, {"route", "del", "unreachable", bcast + "/32"});
  lab.ip(0, {"route", "add", "broadcast", bcast, "dev", dev, "table", "local", "proto", "kernel", "scope",
             "link", "src", lab.ipv4(0)});
  ASSERT_TRUE(receive(rx).a) << "no broadcast after the route came back";
  EXPECT_NE(a.disc->sendError(), "") << "the kept error shows for 30 s";
  a.rec.skew = 31s;
  EXPECT_EQ(a.disc->sendError(), "");
  close(rx);
}

TEST_F(DiscoveryNet, ATakenPortIsRetriedEveryTenSeconds) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 1, .ipv6 = false});
  int blocker = lab.run(0, [] { return udpSocket(AF_INET, "0.0.0.0", 40404); });
  Station a(lab, 0, "aaaa000000000001", "crew");
  const std::string msg =
      "không mở được cổng dò máy UDP 40404: listen udp 0.0.0.0:40404: bind: Address already in use "
      "(thử lại sau 10 s; vẫn thêm máy bằng IP được)";
  ASSERT_TRUE(a.rec.waitFor([&](auto&, auto& logs) { return std::count(logs.begin(), logs.end(), msg) == 1; }));
  EXPECT_FALSE(a.disc->listening());
  close(blocker);
  EXPECT_TRUE(eventually([&] { return a.disc->listening(); }));
}

TEST_F(DiscoveryNet, QuietModeOpensNothing) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 1});
  setenv("BOLTCUE_QUIET", "1", 1);
  Recorder rec(record("aaaa000000000001", "crew"));
  auto disc = Discovery::create(rec);
  disc->kick();  // before Run: nothing to wake, must not block
  CancelScope scope(Context::background());
  std::promise<void> returned;
  auto done = returned.get_future();
  {
    NsThread t(lab, 0, [&] {
      disc->run(scope.ctx());
      returned.set_value();
    });
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready) << "Run must return at once";
    scope.cancel();
  }
  EXPECT_FALSE(disc->listening());
  EXPECT_TRUE(disc->ifaces().empty());
  EXPECT_EQ(disc->sendError(), "");
  // The discovery port stayed free.
  int s = lab.run(0, [] { return udpSocket(AF_INET, "0.0.0.0", 40404); });
  close(s);
}

}  // namespace
}  // namespace cuebolt::netx
