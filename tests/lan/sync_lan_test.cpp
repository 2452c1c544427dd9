// Item states between a sender and its receiver on a link, each node program in a
// network namespace of its own, when the sender is restarted while its receiver
// finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "harness/harness.h"
#include "lan/lab_node.h"
#include "node/common/config.h"
#include "support/netns.h"

// A namespace of its own: the lan tests are built as one unit.
namespace cuebolt::test::synclan {
namespace {

using testsupport::NetnsLab;

constexpr int kSyncPort = 40558;

// The phase of `who`'s item idx of a job as `viewer`'s page shows it ("" when not
// shown).
std::string phaseOn(const lan::LabNode& viewer, const std::string& job, const std::string& who, int idx = 0) {
  const Json s = viewer.state();
  for (const auto& j : s["jobs"])
    if (j["job"]["id"] == job && j["states"].contains(who) && j["states"][who].size() > static_cast<size_t>(idx))
      return j["states"][who][idx].value("phase", "");
  return "";
}

// A sender (A, member 0) and its receiver (B, member 1), each a node program with
// discovery on; B knows A by address too, so it sees A whatever the datagrams do.
struct SendRig {
  NetnsLab lab{testsupport::NetnsOptions{.members = 2, .ipv6 = false}};
  lan::LabNode a{lab, 0, kSyncPort};
  lan::LabNode b{lab, 1, kSyncPort,
                 [this](node::Config& c) { c.manualPeers = {lab.ipv4(0) + ":" + std::to_string(kSyncPort)}; }};
  TempDir src;

  // A copy job of one file from A to B, once A shows it saved on B; its id.
  std::string sendSaved() {
    EXPECT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 30s));
    writeFileAtomic(src / "clip.mov", std::string(256 << 10, 'c'), 0644);
    auto made = lab.run(0, [&] {
      return pagePost(kSyncPort, "/ui/job",
                      dumpJSON(Json{{"paths", {(src / "clip.mov").string()}},
                                    {"copy", true},
                                    {"self", false},
                                    {"targets", {b.id}}}));
    });
    EXPECT_EQ(made.status, 200) << made.body;
    if (made.status != 200) return "";
    const std::string job = made.json()["job"]["id"];
    EXPECT_TRUE(eventually([&] { return phaseOn(a, job, b.id) == "saved"; }, 60s)) << phaseOn(a, job, b.id);
    return job;
  }

  // How long after A started again it shows `phase` for B's file (nullopt when not
  // within the bound, which is for a hang: the receiver's own minutely resend comes
  // only after it).
  std::optional<double> secondsUntilAShows(const std::string& job, const std::string& phase) {
    a.start();
    const auto back = Clock::now();
    if (!eventually([&] { return phaseOn(a, job, b.id) == phase; }, 20s)) return std::nullopt;
    const double secs = std::chrono::duration<double>(Clock::now() - back).count();
    std::printf("A showed B's file %s %.1f s after it started again\n", phase.c_str(), secs);
    return secs;
  }
};

// The receiver pushes its states as soon as the restarted sender answers, which can
// be before the sender has heard of the receiver at all (its datagram answers come
// later, or, on a link that drops broadcasts, never). Those pushes are the news: the
// sender must end up showing them, within seconds, not at the receiver's next
// minutely resend (or never).
TEST(SyncLan, ARestartedSenderShowsWhatItsReceiverDidMeanwhileBeforeItHearsOfIt) {
  CUEBOLT_REQUIRE_NETNS();
  SendRig p;
  const std::string job = p.sendSaved();
  ASSERT_FALSE(job.empty());

  // A dies; meanwhile B's operator cancels B's file, a change only B can tell.
  p.a.proc->stop(kSigKill);
  auto cancelled = p.lab.run(1, [&] {
    return pagePost(kSyncPort, "/ui/cmd", dumpJSON(Json{{"job", job}, {"idx", 0}, {"action", "cancel"}}));
  });
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  ASSERT_EQ(phaseOn(p.b, job, p.b.id), "cancelled");

  // A comes back hearing no datagram of B (it listens on another discovery port,
  // as on a link that lets no broadcast through): all it learns of B comes with
  // B's pushes.
  node::loadConfig(p.a.dir.path())->update([](node::Config& c) { c.discoveryPort = 40459; });
  EXPECT_TRUE(p.secondsUntilAShows(job, "cancelled")) << "A still shows " << phaseOn(p.a, job, p.b.id);
}

// A sender killed within its save interval after it took B's last state comes back
// with an older one. B has nothing queued for it any more: it must hear that A
// started again and tell it again.
TEST(SyncLan, ASenderThatLostTheLastStatesItTookInACrashHearsThemAgain) {
  CUEBOLT_REQUIRE_NETNS();
  SendRig p;
  const std::string job = p.sendSaved();
  ASSERT_FALSE(job.empty());

  p.a.proc->stop(kSigKill);
  // A's store as such a crash leaves it: B's file still on its way.
  const fs::path jobs = p.a.dir.path() / "jobs.json";
  Json stored = Json::parse(readFile(jobs));
  bool found = false;
  for (auto& rec : stored)
    if (rec["job"]["id"] == job) {
      rec["states"][p.b.id][0] = Json{{"phase", "downloading"}, {"done", 4096}, {"seq", 1}, {"at", 1}};
      found = true;
    }
  ASSERT_TRUE(found) << stored.dump();
  writeFileAtomic(jobs, stored.dump(), 0600);

  EXPECT_TRUE(p.secondsUntilAShows(job, "saved")) << "A still shows " << phaseOn(p.a, job, p.b.id);
}

}  // namespace
}  // namespace cuebolt::test::synclan
