// What a third machine of the link can make a node believe: node A, its genuine
// peer B and an attacker, each in a network namespace of its own on one link with a
// LAN's MTU. The group code is public (every datagram and ping carries it) and so
// are node ids: neither proves who is speaking.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "harness/harness.h"
#include "harness/served.h"
#include "lan/lab_node.h"
#include "netx/announce.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "support/netns.h"
#include "transfer/sha256.h"

// A namespace of its own: the lan tests are built as one unit.
namespace cuebolt::test::trustlan {
namespace {

using node::writeErr;
using node::writeJSON;
using testsupport::NetnsLab;

constexpr int kTrustPort = 40540;
constexpr int kDiscoveryPort = 40404;

// A lab of A (member 0), B (member 1) and the attacker (member 2).
struct Lab : NetnsLab {
  Lab() : NetnsLab({.members = 3, .ipv6 = false}) {
    for (int i = 0; i < 3; ++i) ip(i, {"link", "set", ifname(i), "mtu", "1500"});
  }
};

// A node program inside member i, with discovery on.
struct LanNode : lan::LabNode {
  LanNode(const NetnsLab& lab, int i) : LabNode(lab, i, kTrustPort) {}
  // The addresses this node holds for a peer.
  std::vector<std::string> addrsOf(const std::string& peerId) const {
    std::vector<std::string> out;
    auto p = peer(peerId);
    if (p.is_object())
      for (auto& a : p["addrs"]) out.push_back(a["ip"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The log lines that hold a text.
  int logged(const std::string& text) const {
    int n = 0;
    for (auto& l : logs()) n += l["msg"].get<std::string>().find(text) != std::string::npos;
    return n;
  }
  // This node's item of a job, or null.
  Json item(const std::string& job, int idx = 0) const {
    const Json s = state();
    for (auto& j : s["jobs"])
      if (j["job"]["id"] == job && j["states"].contains(id)) return j["states"][id][idx];
    return nullptr;
  }
};

// One UDP datagram from the calling thread's namespace.
void sendDatagram(const std::string& to, int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A peer request from the calling thread's namespace, as node `from` of group cbt.
Reply peerPost(const std::string& host, const std::string& target, const Json& body, const std::string& from) {
  Call c;
  c.method = "POST";
  c.host = host;
  c.target = target;
  c.body = dumpJSON(body);
  c.headers = {{"X-Cbt-Group", "cbt"}, {"X-Cbt-From", from}, {"Content-Type", "application/json"}};
  return request(kTrustPort, c);
}

// A copy job of one file from `from`'s page to the node `to`; the job id.
std::string sendFile(const LanNode& from, const LanNode& to, const fs::path& file) {
  auto made = from.lab.run(from.member, [&] {
    return pagePost(kTrustPort, "/ui/job",
                    dumpJSON(Json{{"paths", {file.string()}}, {"copy", true}, {"self", false}, {"targets", {to.id}}}));
  });
  EXPECT_EQ(made.status, 200) << made.body;
  return made.status == 200 ? made.json()["job"]["id"].get<std::string>() : "";
}

// Three announcements in B's name, from the attacker's own address: the attack that
// made the attacker a peer in B's name. Its own server answers as B too, naming
// every address of the link as its own.
TEST(TrustLan, ForgedAnnouncementsDoNotMakeTheForgerAPeer) {
  CUEBOLT_REQUIRE_NETNS();
  Lab lab;
  LanNode a(lab, 0), b(lab, 1);
  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 20s))
      << a.state()["peers"].dump() << "\n" << b.state()["peers"].dump();
  TempDir src;
  writeFileAtomic(src / "clip.mov", std::string(1 << 20, 'c'), 0644);
  const std::string job = sendFile(b, a, src / "clip.mov");
  ASSERT_TRUE(eventually([&] { return !a.item(job).is_null(); }, 20s)) << "A holds B's job";

  netx::Announce forged;
  forged.app = "cuebolt";
  forged.t = "a";
  forged.id = b.id;
  forged.name = "node 1";
  forged.g = "cbt";
  forged.port = kTrustPort;
  forged.os = "Linux";
  forged.ver = "1.7.0";
  forged.keep = true;
  netx::Announce answer = forged;
  answer.t = "";
  answer.addrs = {lab.ipv4(0), lab.ipv4(1), lab.ipv4(2)};
  auto impostor = lab.run(2, [&] {
    return std::make_unique<Served>(
        [&](http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, toOJson(answer)); }, lab.ipv4(2), kTrustPort);
  });
  lab.run(2, [&] {
    for (int i = 0; i < 3; ++i) sendDatagram(lab.ipv4(0), kDiscoveryPort, netx::encodeAnnounce(forged));
  });

  const std::string conflict = lab.ipv4(2) + " tự xưng là máy \"node 1\" nhưng máy đó không có địa chỉ này — không tin";
  EXPECT_TRUE(eventually([&] { return a.logged(conflict) == 1; }, 15s)) << "the conflict is logged";
  EXPECT_EQ(a.addrsOf(b.id), (std::vector<std::string>{lab.ipv4(1)}));

  // The attacker's calls in B's name are B's no more: its items of B's job and the
  // job's route stay as they are.
  auto cancel = lab.run(2, [&] {
    return peerPost(lab.ipv4(0), "/api/v1/cmd", Json{{"job", job}, {"idx", 0}, {"action", "cancel"}}, b.id);
  });
  EXPECT_EQ(cancel.status, 403) << cancel.body;
  auto route = lab.run(2, [&] {
    return peerPost(lab.ipv4(0), "/api/v1/route",
                    Json{{"job", job}, {"route", {{"kind", "manual"}, {"from", lab.ipv4(2)}}}}, b.id);
  });
  EXPECT_EQ(route.status, 403) << route.body;
  EXPECT_NE(a.item(job)["phase"], "cancelled");
  // Still no more than one line: a refused address is not looked at again at once.
  lab.run(2, [&] { sendDatagram(lab.ipv4(0), kDiscoveryPort, netx::encodeAnnounce(forged)); });
  EXPECT_FALSE(eventually([&] { return a.logged(conflict) > 1; }, 3s));
}

// B gets a new address from DHCP, a second network card and a restart: A follows
// each, without a conflict, and still takes B's files.
TEST(TrustLan, AGenuinePeerKeepsAMovedAddressASecondLinkAndARestart) {
  CUEBOLT_REQUIRE_NETNS();
  Lab lab;
  LanNode a(lab, 0), b(lab, 1);
  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 20s))
      << a.state()["peers"].dump() << "\n" << b.state()["peers"].dump();

  // Moved: B's only address is gone, so nothing answers for B where A knows it.
  const std::string moved = "198.18.0.22";
  lab.ip(1, {"addr", "del", lab.ipv4(1) + "/24", "dev", lab.ifname(1)});
  lab.ip(1, {"addr", "add", moved + "/24", "broadcast", lab.broadcast(), "dev", lab.ifname(1)});
  ASSERT_TRUE(eventually(
      [&] {
        auto p = a.peer(b.id);
        return p.is_object() && p["online"] == true && p["ip"] == moved;
      },
      60s))
      << a.peer(b.id).dump();
  EXPECT_EQ(a.logged("máy \"node 1\" không còn trả lời ở địa chỉ cũ — nay ở " + moved), 1);

  // A second link: both machines get an address on another subnet.
  lab.ip(0, {"addr", "add", "198.18.1.1/24", "broadcast", "198.18.1.255", "dev", lab.ifname(0)});
  lab.ip(1, {"addr", "add", "198.18.1.2/24", "broadcast", "198.18.1.255", "dev", lab.ifname(1)});
  // It is heard through A's own address there (once A's interfaces are read again).
  ASSERT_TRUE(eventually(
      [&] {
        const Json p = a.peer(b.id);
        for (auto& ad : p["addrs"])
          if (ad["ip"] == "198.18.1.2" && ad["localIp"] == "198.18.1.1") return true;
        return false;
      },
      30s))
      << a.peer(b.id).dump();

  // A restart: B is back, at the addresses A knows.
  ASSERT_EQ(b.proc->stop(kSigTerm), 0);
  ASSERT_TRUE(eventually([&] { return !a.online(b.id); }, 30s));
  b.start();
  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 30s)) << a.peer(b.id).dump();

  // B's files still come in, and nothing along the way was taken for an impostor.
  TempDir src;
  writeFileAtomic(src / "clip.mov", std::string(1 << 20, 'g'), 0644);
  const std::string job = sendFile(b, a, src / "clip.mov");
  Json item;
  EXPECT_TRUE(eventually(
      [&] {
        item = a.item(job);
        return item.is_object() && item["phase"] == "saved";
      },
      60s))
      << item.dump();
  EXPECT_EQ(a.logged("tự xưng là máy"), 0);
}

// An offer's route names where to fetch from. The attacker offers jobs in a name of
// its own (a node nobody knows) with "manual" routes that point at A's own loopback
// (a service bound to 127.0.0.1 only) and at a service of B's machine.
TEST(TrustLan, AnOffersRouteCannotSendDownloadsElsewhere) {
  CUEBOLT_REQUIRE_NETNS();
  Lab lab;
  LanNode a(lab, 0);
  const int port = 40541;  // the port the attacker's offers name for their origin
  const std::string bytes(64 << 10, 'x');
  std::atomic<int> loopbackHits{0}, elsewhereHits{0}, attackerBlobs{0};
  auto record = [](std::atomic<int>& hits) {
    return [&hits](http::ResponseWriter& w, http::Request&) {
      ++hits;
      writeErr(w, 503, "bận");
    };
  };
  auto loopback = lab.run(0, [&] { return std::make_unique<Served>(record(loopbackHits), "127.0.0.1", port); });
  auto elsewhere = lab.run(1, [&] { return std::make_unique<Served>(record(elsewhereHits), lab.ipv4(1), port); });
  netx::Announce self;
  self.app = "cuebolt";
  self.id = "a77ac4e7a77ac4e7";
  self.name = "attacker";
  self.g = "cbt";
  self.port = port;
  self.ver = "1.7.0";
  auto origin = lab.run(2, [&] {
    return std::make_unique<Served>(
        [&](http::ResponseWriter& w, http::Request& r) {
          if (r.path.rfind("/api/v1/blob/", 0) == 0) {
            ++attackerBlobs;
            w.header().set("Content-Type", "application/octet-stream");
            w.writeHeader(200);
            w.write(bytes);
            return;
          }
          if (r.path.rfind("/api/v1/hash/", 0) == 0)
            return writeJSON(w, 200, Json{{"err", ""}, {"hash", transfer::sha256Hex(bytes)}, {"ready", true}});
          writeJSON(w, 200, toOJson(self));
        },
        lab.ipv4(2), port);
  });

  int n = 0;
  for (const std::string& from : {std::string("127.0.0.1"), lab.ipv4(1)}) {
    Json offer;
    offer["id"] = "steered-" + std::to_string(++n);
    offer["label"] = "steered";
    offer["copy"] = true;
    offer["origin"] = Json{{"id", self.id}, {"name", "attacker"}, {"port", port}, {"addrs", {lab.ipv4(2)}}};
    offer["files"] = Json::array({Json{{"idx", 0}, {"name", "x.mov"}, {"size", bytes.size()}}});
    offer["targets"] = Json::array({Json{{"id", a.id}, {"name", "node 0"}}});
    offer["routes"] = Json{{a.id, {{"kind", "manual"}, {"from", from}}}};
    auto r = lab.run(2, [&] { return peerPost(lab.ipv4(0), "/api/v1/job", offer, self.id); });
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A fetches: from where the offers came from, never from where their routes point.
  EXPECT_TRUE(eventually([&] { return attackerBlobs >= 2 || loopbackHits > 0 || elsewhereHits > 0; }, 30s));
  EXPECT_EQ(loopbackHits, 0);
  EXPECT_EQ(elsewhereHits, 0);
  EXPECT_GE(attackerBlobs, 2);
}

}  // namespace
}  // namespace cuebolt::test::trustlan
