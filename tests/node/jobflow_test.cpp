// Jobs between two real nodes on loopback: a copy job's files arrive, verified and
// saved, both nodes know every item's state, the job store outlives a restart, and
// item commands reach the node that owns the items.
#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "node/common/log.h"
#include "node/state/store.h"
#include "pair_rig.h"
#include "transfer/sha256.h"

namespace cuebolt::test {
namespace {

void nameSideUnthrottled(char side, node::Config& c) {
  c.nodeName = side == 'a' ? "Máy A" : "Máy B";
  c.speedLimitMBps = 0;
}

Json makeCopyJob(PairRig& p, const fs::path& folder) {
  auto made = pagePost(p.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {folder.string()}}, {"copy", true}, {"self", false},
                                     {"targets", {p.b.id()}}}));
  EXPECT_EQ(made.status, 200) << made.body;
  return made.json()["job"];
}

bool allPhase(node::Node& n, const std::string& job, const std::string& who, size_t count, const std::string& ph) {
  for (size_t i = 0; i < count; ++i) {
    auto it = n.store().getItem(job, who, static_cast<int64_t>(i));
    if (!it || it->phase != ph) return false;
  }
  return true;
}

TEST(JobFlow, ACopiedFolderArrivesVerifiedBothNodesKnowItAndItSurvivesARestart) {
  PairRig p(nameSideUnthrottled);
  ASSERT_TRUE(p.joined());
  TempDir src;
  fs::create_directories(src / "Show" / "A");
  const std::string big = std::string(3 << 20, 'z') + "end";
  writeFileAtomic(src / "Show" / "A" / "x.mov", big, 0644);
  writeFileAtomic(src / "Show" / "notes.txt", "notes", 0644);
  auto pageOfA = p.a.n->hub().subscribe();
  auto job = makeCopyJob(p, src / "Show");
  const std::string id = job["id"];
  const std::string stamp = job["stamp"];
  const size_t count = job["files"].size();
  ASSERT_EQ(count, 2u);

  ASSERT_TRUE(eventually([&] { return allPhase(*p.b.n, id, p.b.id(), count, "saved"); }, 60s));
  const fs::path root = p.b.media() / ("Show " + stamp);
  EXPECT_EQ(readFile(root / "notes.txt"), "notes");
  EXPECT_EQ(readFile(root / "A" / "x.mov"), big);
  auto x = *p.b.n->store().getItem(id, p.b.id(), 1);
  EXPECT_EQ(x.msg, "đã lưu vào " + nativePath("‹media›/Show " + stamp + "/A"));
  EXPECT_EQ(p.b.n->state().knownHash(root / "A" / "x.mov"), transfer::sha256Hex(big));

  // The sender sees the receiver's own states, not its placeholders.
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < count; ++i) {
      auto mine = p.b.n->store().getItem(id, p.b.id(), i);
      auto seen = p.a.n->store().getItem(id, p.b.id(), i);
      if (!mine || !seen || seen->ph || seen->seq != mine->seq || seen->phase != "saved") return false;
    }
    return true;
  }));

  // A page open on the sender was told of the receiver's final states.
  std::set<int> savedSeen;
  EXPECT_TRUE(eventually([&] {
    while (auto m = pageOfA->tryPop()) {
      Json msg = Json::parse(**m);
      if (msg["t"] == "items") {
        for (const auto& it : msg["items"])
          if (it["job"] == id && it["node"] == p.b.id() && it["item"]["phase"] == "saved") savedSeen.insert(it["idx"].get<int>());
      } else if (msg["t"] == "job" && msg["job"]["job"]["id"] == id && msg["job"]["states"].contains(p.b.id())) {
        auto states = msg["job"]["states"][p.b.id()];
        for (size_t i = 0; i < states.size(); ++i)
          if (states[i]["phase"] == "saved") savedSeen.insert(static_cast<int>(i));
      }
    }
    return savedSeen.size() == count;
  }));

  p.a.n->stop();
  p.b.n->stop();
  for (auto* side : {&p.a, &p.b}) {
    node::Store reloaded(side->home.path());
    for (size_t i = 0; i < count; ++i) {
      auto it = reloaded.getItem(id, p.b.id(), i);
      ASSERT_TRUE(it) << i;
      EXPECT_EQ(it->phase, "saved");
    }
  }
  node::Store receiver(p.b.home.path());
  auto w = receiver.jobCopy(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->stamp, stamp);
}

TEST(JobFlow, ItemCommandsReachTheNodeThatOwnsTheItems) {
  PairRig p([](char side, node::Config& c) {
    nameSideUnthrottled(side, c);
    if (side == 'a') c.speedLimitMBps = 1;  // the file takes seconds: time to act on it
  });
  ASSERT_TRUE(p.joined());
  TempDir src;
  fs::create_directories(src / "Show");
  const std::string big(8 << 20, 'q');
  writeFileAtomic(src / "Show" / "x.mov", big, 0644);
  auto job = makeCopyJob(p, src / "Show");
  const std::string id = job["id"];
  ASSERT_TRUE(eventually([&] {
    auto it = p.b.n->store().getItem(id, p.b.id(), 0);
    return it && it->done > 0;
  }));

  auto cmd = [&](const Json& body) { return pagePost(p.a.port, "/ui/cmd", dumpJSON(body)); };
  // The operator on A cancels the whole job on B.
  auto cancel = cmd(Json{{"node", p.b.id()}, {"job", id}, {"idx", -1}, {"action", "cancel"}, {"arg", ""}});
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  auto onB = *p.b.n->store().getItem(id, p.b.id(), 0);
  EXPECT_EQ(onB.phase, "cancelled");
  EXPECT_EQ(onB.msg, "đã huỷ");
  EXPECT_FALSE(p.b.n->receiver().isRunning(node::ItemKey{id, p.b.id(), 0}));
  EXPECT_TRUE(eventually([&] { return p.a.n->store().getItem(id, p.b.id(), 0)->phase == "cancelled"; }));

  // Refusals come back as 409 with the owner's text.
  auto unknown = cmd(Json{{"node", p.b.id()}, {"job", "nope"}, {"idx", 0}, {"action", "retry"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.json()["error"], "không có job này");
  auto here = cmd(Json{{"job", id}, {"idx", 0}, {"action", "retry"}});
  EXPECT_EQ(here.status, 409);
  EXPECT_EQ(here.json()["error"], "máy này không nhận job này");

  // Retried, the item goes on from the bytes it holds and ends saved.
  p.a.n->setSpeedLimit(0);
  auto retry = cmd(Json{{"node", p.b.id()}, {"job", id}, {"idx", 0}, {"action", "retry"}});
  EXPECT_EQ(retry.body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return allPhase(*p.b.n, id, p.b.id(), 1, "saved"); }, 60s));
  const std::string stamp = job["stamp"];
  EXPECT_EQ(readFile(p.b.media() / ("Show " + stamp) / "x.mov"), big);
}

TEST(JobFlow, AReceiverThatListsNoPeerFindsItsOriginThroughTheOfferAndAgainAfterARestart) {
  PairRig p(nameSideUnthrottled, false);
  ASSERT_TRUE(eventually([&] { return p.a.n->peers().online(p.b.id()); }));
  ASSERT_TRUE(p.b.n->peers().targets(p.a.id()).empty());
  TempDir src;
  fs::create_directories(src / "Show");
  const std::string body = std::string(1 << 20, 'k') + "end";
  writeFileAtomic(src / "Show" / "x.mov", body, 0644);
  writeFileAtomic(src / "Show" / "y.txt", "y", 0644);
  auto job = makeCopyJob(p, src / "Show");
  const std::string id = job["id"];
  const size_t count = job["files"].size();
  ASSERT_EQ(count, 2u);

  // The receiver verifies the files against the origin's hashes...
  ASSERT_TRUE(eventually([&] { return allPhase(*p.b.n, id, p.b.id(), count, "saved"); }, 60s));
  const std::string stamp = job["stamp"];
  EXPECT_EQ(readFile(p.b.media() / ("Show " + stamp) / "x.mov"), body);
  // ...and the origin hears the receiver's own states.
  EXPECT_TRUE(eventually([&] {
    for (size_t i = 0; i < count; ++i) {
      auto mine = p.b.n->store().getItem(id, p.b.id(), i);
      auto seen = p.a.n->store().getItem(id, p.b.id(), i);
      if (!mine || !seen || seen->ph || seen->seq != mine->seq) return false;
    }
    return true;
  }));
  EXPECT_TRUE(p.b.n->peers().online(p.a.id()));

  // Restarted, the receiver keeps no peer from before and has no item left to
  // receive; its queued states bring it to look for the origin once more (the
  // origin's own pushes may bring it there first: a restarted node asks a pusher
  // it does not know yet, so "knows no peer" holds only until then).
  p.b.n->stop();
  p.b.n = startNode(p.b.home.path());
  EXPECT_TRUE(eventually([&] { return p.b.n->peers().online(p.a.id()); }));
  EXPECT_TRUE(allPhase(*p.b.n, id, p.b.id(), count, "saved"));
}

// A node program whose configuration folder is prepared: its media folder, its
// manual peer and its speed limit.
fs::path prepare(const TempDir& home, int peerPort, int64_t mbps) {
  Json cfg;
  cfg["manualPeers"] = {"127.0.0.1:" + std::to_string(peerPort)};
  cfg["mediaRoot"] = (home / "media").string();
  cfg["speedLimitMBps"] = mbps;
  writeFileAtomic(home / "config.json", cfg.dump(), 0600);
  return home / "media";
}

// This node's item states of a job as its page state shows them.
Json itemsOn(int port, const std::string& node, const std::string& job) {
  auto reply = get(port, "/ui/state");
  if (reply.status != 200) return nullptr;
  Json st = reply.json();
  for (const auto& v : st["jobs"])
    if (v["job"]["id"] == job && v["states"].contains(node)) return v["states"][node];
  return nullptr;
}

TEST(JobFlow, AReceiverKilledInTheMiddleOfAFileResumesItAfterARestart) {
  TempDir ha, hb, src;
  const int pa = freePort(), pb = freePort();
  prepare(ha, pb, 0);
  const fs::path media = prepare(hb, pa, 4);  // 4 MiB/s: the file takes seconds
  std::string bytes(16 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  fs::create_directories(src / "Show");
  writeFileAtomic(src / "Show" / "big.mov", bytes, 0644);

  NodeProcess a({.dir = ha.path(), .port = pa});
  auto b = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = hb.path(), .port = pb});
  const std::string bId = get(pb, "/ui/state").json()["status"]["id"];
  ASSERT_TRUE(eventually(
      [&] {
        Json st = get(pa, "/ui/state").json();
        for (const auto& peer : st["peers"])
          if (peer["id"] == bId && peer["online"] == true) return true;
        return false;
      },
      30s));
  auto made = pagePost(pa, "/ui/job",
                       dumpJSON(Json{{"paths", {(src / "Show").string()}}, {"copy", true}, {"self", false},
                                     {"targets", {bId}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["job"]["id"];
  const std::string stamp = made.json()["job"]["stamp"];
  const fs::path dest = media / ("Show " + stamp) / "big.mov";
  const fs::path part = dest.string() + ".cbtpart";

  ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > (2u << 20); }, 60s));
  b->stop(kSigKill);
  b.reset();
  const auto kept = fs::file_size(part);
  ASSERT_LT(kept, bytes.size());

  fs::remove(hb / "run.json");  // left by the killed process; the new one writes its own
  NodeProcess again({.dir = hb.path(), .port = pb});
  ASSERT_TRUE(eventually(
      [&] {
        auto items = itemsOn(pb, bId, id);
        return items.is_array() && items.size() == 1 && items[0]["phase"] == "saved";
      },
      90s))
      << itemsOn(pb, bId, id).dump() << get(pb, "/ui/logs").body;
  EXPECT_EQ(transfer::sha256Hex(readFile(dest)), transfer::sha256Hex(bytes));
  EXPECT_FALSE(fs::exists(part));
  bool resumed = false;
  Json logs = get(pb, "/ui/logs").json();
  for (const auto& l : logs["lines"])
    if (l["msg"] == "tiếp tục 1 việc dở dang") resumed = true;
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace cuebolt::test
