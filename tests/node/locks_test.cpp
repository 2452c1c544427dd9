// The machine lock and slot locks, set through a running node's routes: from a
// peer, from the page, and from one machine's page onto others.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/peers/peers.h"
#include "origin_rig.h"
#include "pair_rig.h"

namespace cuebolt::test {
namespace {

using Slots = std::vector<std::string>;

Reply peerPost(int port, const std::string& target, const std::string& body, const std::string& group) {
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.headers = {{"X-Cbt-Group", group}, {"X-Cbt-From", "feedfacecafebeef"}};
  return request(port, c);
}

// A page of another computer signed in with the guest password.
Reply guestPost(node::Node& n, const std::string& target, const std::string& body) {
  n.cfg().update([](node::Config& c) { c.guestPass = "guest-record"; });
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.hostHeader = "show.example";
  c.headers = {{"X-Cbt-UI", "1"},
               {"Cookie", std::string("cbts=") + node::signSession(n.cfg().get(), "guest", 60s, node::unixNow())}};
  return request(n.port(), c);
}

int logLines(int port, const std::string& text) {
  int found = 0;
  const Json logs = get(port, "/ui/logs").json();
  for (const auto& l : logs["lines"])
    if (l["msg"].get<std::string>() == text) ++found;
  return found;
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    n = startNode(home.path());
    port = n->port();
  }
  void TearDown() override { n->stop(); }

  Slots slots() { return n->cfg().get().lockedSlots; }
  std::string group() { return n->cfg().get().group; }

  TempDir home;
  std::unique_ptr<node::Node> n;
  int port = 0;
};

TEST_F(LocksTest, SlotKeysAreReadLikeTheStoredEntries) {
  auto lockslot = [&](const std::string& key, bool locked) {
    Json body{{"node", ""}, {"key", key}, {"locked", locked}};
    auto r = pagePost(port, "/ui/lockslot", body.dump());
    EXPECT_EQ(r.status, 200) << key << " " << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", true}})) << key;
  };
  lockslot("  l2c3 ", true);
  EXPECT_EQ(slots(), Slots{"L2C3"});
  lockslot("L2", true);
  lockslot("l2 · c3", true);  // the same cell again: one entry, now the newest
  EXPECT_EQ(slots(), (Slots{"L2", "L2C3"}));
  EXPECT_TRUE(n->cfg().get().slotLocked(2, 4)) << "the layer lock holds every cell of the layer";

  // Either lock can go while the other stays in force.
  lockslot("L2", false);
  EXPECT_EQ(slots(), Slots{"L2C3"});
  EXPECT_FALSE(n->cfg().get().slotLocked(2, 4));
  EXPECT_TRUE(n->cfg().get().slotLocked(2, 3));
  lockslot("L2·C3", false);
  EXPECT_EQ(slots(), Slots{});
  EXPECT_EQ(logLines(port, "khoá ô L2C3"), 2);
  EXPECT_EQ(logLines(port, "khoá ô L2"), 1);
  EXPECT_EQ(logLines(port, "mở khoá ô L2C3"), 1);

  // The peer route reads keys the same way and ignores the node named in the body.
  ASSERT_EQ(peerPost(port, "/api/v1/lockslot", R"({"node":"elsewhere","key":"l 4 c 1","locked":true})", group())
                .status,
            200);
  EXPECT_EQ(slots(), Slots{"L4C1"});

  // A refused request changes nothing, on either route.
  struct Case {
    std::string body;
    const char* why;
  } bad[] = {
      {R"({"key":"X1","locked":true})", "not a slot key"},
      {R"({"key":"","locked":true})", "empty key"},
      {R"({"locked":true})", "no key"},
      {R"({"key":"L12345","locked":true})", "layer of five digits"},
      {R"({"key":"L2C","locked":true})", "clip without a number"},
      {R"({"key":"L4C1","locked":"no"})", "locked of the wrong type"},
      {R"({"key":7,"locked":false})", "key of the wrong type"},
      {R"(["L4C1"])", "not an object"},
      {R"({"key":"L4C1")", "cut off"},
      {R"({"key":"L4C1","locked":false,"pad":")" + std::string(5000, 'x') + R"("})", "longer than 4096 bytes"},
  };
  for (const auto& c : bad) {
    auto page = pagePost(port, "/ui/lockslot", c.body);
    EXPECT_EQ(page.status, 400) << c.why;
    EXPECT_EQ(page.json()["error"], "sai định dạng") << c.why;
    auto peer = peerPost(port, "/api/v1/lockslot", c.body, group());
    EXPECT_EQ(peer.status, 400) << c.why;
    EXPECT_EQ(peer.json()["error"], "sai định dạng") << c.why;
  }
  EXPECT_EQ(slots(), Slots{"L4C1"});

  // Only callers of the same group, and only the operator.
  auto other = peerPost(port, "/api/v1/lockslot", R"({"key":"L4C1","locked":false})", "another-crew");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "khác mã nhóm Cuebolt");
  auto guest = guestPost(*n, "/ui/lockslot", R"({"key":"L4C1","locked":false})");
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.json()["error"], "máy khách chỉ được thay file");
  EXPECT_EQ(slots(), Slots{"L4C1"});
}

TEST_F(LocksTest, MachineLockFromAPeerOrThePage) {
  // Any machine of the group: node and key of the body play no part.
  auto r = peerPost(port, "/api/v1/lock", R"({"node":"someone-else","key":"X1","locked":true})", group());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  EXPECT_TRUE(n->cfg().get().locked);
  EXPECT_TRUE(Json::parse(readFile(home / "config.json"))["locked"].get<bool>());
  EXPECT_EQ(get(port, "/api/v1/ping").json()["lock"], true) << "the announcement carries the lock";

  // Locking again logs nothing more.
  ASSERT_EQ(pagePost(port, "/ui/lock", R"({"node":"","locked":true})").status, 200);
  EXPECT_EQ(logLines(port, "đã KHOÁ thay file trên máy này"), 1);

  for (const char* body : {"{", "[]", R"({"locked":"yes"})"}) {
    EXPECT_EQ(pagePost(port, "/ui/lock", body).status, 400) << body;
    EXPECT_EQ(peerPost(port, "/api/v1/lock", body, group()).status, 400) << body;
  }
  EXPECT_EQ(peerPost(port, "/api/v1/lock", R"({"locked":false})", "another-crew").status, 403);
  auto guest = guestPost(*n, "/ui/lock", R"({"node":"","locked":false})");
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.json()["error"], "máy khách chỉ được thay file");
  EXPECT_TRUE(n->cfg().get().locked);

  // The page unlocks by its own id too.
  Json own{{"node", n->id()}, {"key", ""}, {"locked", false}};
  ASSERT_EQ(pagePost(port, "/ui/lock", own.dump()).status, 200);
  EXPECT_FALSE(n->cfg().get().locked);
  EXPECT_EQ(logLines(port, "đã mở khoá thay file"), 1);
  EXPECT_FALSE(get(port, "/api/v1/ping").json().contains("lock"));
}

class LockPairTest : public ::testing::Test {
 protected:
  PairRig rig{[](char side, node::Config& c) { c.nodeName = side == 'a' ? "Máy A" : "Máy B"; }};

  bool seenLocked(PairRig::Side& from, const std::string& id, bool want) {
    return eventually(
        [&] {
          for (const auto& v : from.n->peers().views({}))
            if (v.id == id) return v.locked == want;
          return false;
        },
        15s);
  }
};

TEST_F(LockPairTest, APageLocksAnotherMachineAndItsAnnouncementShowsIt) {
  ASSERT_TRUE(rig.joined());
  Json lockB{{"node", rig.b.id()}, {"key", ""}, {"locked", true}};
  auto r = pagePost(rig.a.port, "/ui/lock", lockB.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(rig.b.n->cfg().get().locked);
  EXPECT_FALSE(rig.a.n->cfg().get().locked) << "only the machine named";
  EXPECT_TRUE(seenLocked(rig.a, rig.b.id(), true)) << "A's table shows the lock B now announces";

  // Slot locks go to the machine named, in the stored form of the key.
  auto slot = [&](const std::string& key, bool locked) {
    Json body{{"node", rig.b.id()}, {"key", key}, {"locked", locked}};
    return pagePost(rig.a.port, "/ui/lockslot", body.dump());
  };
  ASSERT_EQ(slot(" l2 c3 ", true).status, 200);
  ASSERT_EQ(slot("L7", true).status, 200);
  EXPECT_EQ(rig.b.n->cfg().get().lockedSlots, (Slots{"L2C3", "L7"}));
  ASSERT_EQ(slot("L2·C3", false).status, 200);
  EXPECT_EQ(rig.b.n->cfg().get().lockedSlots, Slots{"L7"});
  EXPECT_EQ(rig.a.n->cfg().get().lockedSlots, Slots{});

  // A key the rule cannot read is refused before B is asked.
  auto bad = slot("X1", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "sai định dạng");
  EXPECT_EQ(logLines(rig.b.port, "khoá ô L7"), 1);

  // A machine nobody knows: 502 with the reason.
  Json unknown{{"node", "0123456789abcdef"}, {"key", "L1"}, {"locked", true}};
  auto lost = pagePost(rig.a.port, "/ui/lockslot", unknown.dump());
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.json()["error"], "không biết địa chỉ máy Máy 012345");
  unknown.erase("key");
  auto lostLock = pagePost(rig.a.port, "/ui/lock", unknown.dump());
  EXPECT_EQ(lostLock.status, 502);
  EXPECT_EQ(lostLock.json()["error"], "không khoá được: Máy 012345");

  lockB["locked"] = false;
  ASSERT_EQ(pagePost(rig.a.port, "/ui/lock", lockB.dump()).status, 200);
  EXPECT_FALSE(rig.b.n->cfg().get().locked);
  EXPECT_TRUE(seenLocked(rig.a, rig.b.id(), false));
}

TEST_F(LockPairTest, AllLocksEveryOnlineMachineAndNamesTheOnesThatFail) {
  ASSERT_TRUE(rig.joined());
  // A third machine that announced itself a moment ago and has gone since: its
  // port no longer answers.
  netx::Announce gone;
  gone.app = std::string(netx::kAppID);
  gone.id = "9a9a9a9a9a9a9a9a";
  gone.name = "Máy ma";
  gone.g = rig.a.n->cfg().get().group;
  gone.port = freePort();
  rig.a.n->peers().seen(gone, "127.0.0.1", netx::Iface{}, false);
  ASSERT_TRUE(rig.a.n->peers().online(gone.id));

  auto r = pagePost(rig.a.port, "/ui/lock", R"({"node":"all","key":"","locked":true})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "không khoá được: Máy ma");
  EXPECT_TRUE(rig.a.n->cfg().get().locked) << "this machine is locked whatever the others answer";
  EXPECT_TRUE(rig.b.n->cfg().get().locked) << "the reachable machine is locked";

  // Once the vanished machine has left the table, unlocking all succeeds.
  rig.a.n->peers().forget(gone.id);
  auto open = pagePost(rig.a.port, "/ui/lock", R"({"node":"all","locked":false})");
  EXPECT_EQ(open.status, 200) << open.body;
  EXPECT_FALSE(rig.a.n->cfg().get().locked);
  EXPECT_FALSE(rig.b.n->cfg().get().locked);
}

}  // namespace
}  // namespace cuebolt::test
