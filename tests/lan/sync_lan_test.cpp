// Item states between a sender and its receiver on a link, each node program in a
// network namespace of its own, when the sender is restarted while its receiver
// finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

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

// The receiver pushes its states as soon as the restarted sender answers, which can
// be before the sender has heard of the receiver at all (its datagram answers come
// later, or, on a link that drops broadcasts, never). Those pushes are the news: the
// sender must end up showing them, within seconds, not at the receiver's next
// minutely resend (or never).
TEST(SyncLan, ARestartedSenderShowsWhatItsReceiverDidMeanwhileBeforeItHearsOfIt) {
  CUEBOLT_REQUIRE_NETNS();
  NetnsLab lab({.members = 2, .ipv6 = false});
  lan::LabNode a(lab, 0, kSyncPort);
  // B knows A by address too, so it sees A whatever the datagrams do.
  lan::LabNode b(lab, 1, kSyncPort,
                 [&](node::Config& c) { c.manualPeers = {lab.ipv4(0) + ":" + std::to_string(kSyncPort)}; });
  ASSERT_TRUE(eventually([&] { return a.online(b.id) && b.online(a.id); }, 30s));

  TempDir src;
  writeFileAtomic(src / "clip.mov", std::string(256 << 10, 'c'), 0644);
  auto made = lab.run(0, [&] {
    return pagePost(kSyncPort, "/ui/job",
                    dumpJSON(Json{{"paths", {(src / "clip.mov").string()}},
                                  {"copy", true},
                                  {"self", false},
                                  {"targets", {b.id}}}));
  });
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string job = made.json()["job"]["id"];
  ASSERT_TRUE(eventually([&] { return phaseOn(a, job, b.id) == "saved"; }, 60s)) << phaseOn(a, job, b.id);

  // A dies; meanwhile B's operator cancels B's file, a change only B can tell.
  a.proc->stop(kSigKill);
  auto cancelled = lab.run(1, [&] {
    return pagePost(kSyncPort, "/ui/cmd", dumpJSON(Json{{"job", job}, {"idx", 0}, {"action", "cancel"}}));
  });
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  ASSERT_EQ(phaseOn(b, job, b.id), "cancelled");

  // A comes back hearing no datagram of B (it listens on another discovery port,
  // as on a link that lets no broadcast through): all it learns of B comes with
  // B's pushes.
  node::loadConfig(a.dir.path())->update([](node::Config& c) { c.discoveryPort = 40459; });
  a.start();
  const auto back = Clock::now();
  EXPECT_TRUE(eventually([&] { return phaseOn(a, job, b.id) == "cancelled"; }, 20s))
      << "A still shows " << phaseOn(a, job, b.id);
  std::printf("A showed B's change %.1f s after it started again\n",
              std::chrono::duration<double>(Clock::now() - back).count());
}

}  // namespace
}  // namespace cuebolt::test::synclan
