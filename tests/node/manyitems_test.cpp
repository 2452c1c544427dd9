// Jobs of many small files between real nodes on loopback: every item ends in its
// final state on the node that runs it, on the origin and on the other targets, and
// stays there. A state set last must never be lost to an earlier one that arrives or
// is written after it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/ids.h"
#include "node/state/store.h"
#include "node/peers/peers.h"
#include "origin_rig.h"

namespace cuebolt::test {
namespace {

// How many files a job holds and how many jobs one test runs; the fault these tests
// guard against is a race, so a hunt may raise both.
int envOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Counts of the phases of one node's items of a job, as a node's store holds them.
std::map<std::string, int> phaseCounts(node::Node& n, const std::string& job, const std::string& who) {
  std::map<std::string, int> out;
  auto view = n.store().view(job, "");
  if (!view) return out;
  auto it = view->states.find(who);
  if (it == view->states.end()) return out;
  for (const auto& item : it->second) out[item.phase]++;
  return out;
}

std::string show(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [ph, n] : m) s += (s.empty() ? "" : ", ") + (ph.empty() ? "(none)" : ph) + ": " + std::to_string(n);
  return s;
}

fs::path folderOf(const fs::path& root, const std::string& name, int files, const std::string& ext) {
  const std::string bytes(8192, 'x');
  fs::create_directories(root / name);
  for (int i = 0; i < files; ++i) {
    std::string b = bytes;
    b.replace(0, 12, fmt::format("{:012d}", i));  // each file its own content
    writeFileAtomic(root / name / fmt::format("{:02d} clip {:04d}{}", i % 90 + 1, i, ext), b, 0644);
  }
  return root / name;
}

// Three nodes in this process on loopback, each the others' manual peer: an origin
// and two receivers, so each receiver is the third node for the other's states.
struct TrioRig {
  struct Side {
    TempDir home;
    std::unique_ptr<node::Node> n;
    int port() const { return n->port(); }
    std::string id() const { return n->id(); }
  };
  Side sides[3];
  Side& a = sides[0];
  Side& b = sides[1];
  Side& c = sides[2];

  TrioRig() {
    for (auto& s : sides) {
      Json cfg;
      cfg["mediaRoot"] = (s.home.path() / "media").string();
      cfg["speedLimitMBps"] = 0;
      writeFileAtomic(s.home.path() / "config.json", cfg.dump(), 0600);
      s.n = startNode(s.home.path());
    }
    for (auto& s : sides)
      for (auto& o : sides) {
        if (&s == &o) continue;
        auto r = pagePost(s.port(), "/ui/peers/add", "{\"addr\":\"127.0.0.1:" + std::to_string(o.port()) + "\"}");
        if (r.status != 200) throw std::runtime_error("peers/add: " + r.body);
      }
  }
  ~TrioRig() {
    for (auto& s : sides) s.n->stop();
  }
  bool joined() {
    return eventually(
        [&] {
          for (auto& s : sides)
            for (auto& o : sides)
              if (&s != &o && !s.n->peers().online(o.id())) return false;
          return true;
        },
        30s);
  }
  std::string job(const fs::path& folder, bool copy) {
    Call make;
    make.method = "POST";
    make.target = "/ui/job";
    make.headers = {{"X-Cbt-UI", "1"}, {"Content-Type", "application/json"}};
    make.body =
        dumpJSON(Json{{"paths", {folder.string()}}, {"copy", copy}, {"self", false}, {"targets", {b.id(), c.id()}}});
    make.timeout = 60s;  // the origin reads every file of the folder and saves the job before it answers
    auto made = request(a.port(), make);
    if (made.status != 200) throw std::runtime_error("job: " + made.body);
    return made.json()["job"]["id"];
  }
  // Whether every node holds `want` for the items of both receivers; `seen` tells
  // what each node holds when it does not.
  bool everywhere(const std::string& id, const std::map<std::string, int>& want, std::string& seen) {
    seen.clear();
    bool all = true;
    for (auto& holder : sides)
      for (Side* owner : {&b, &c}) {
        auto got = phaseCounts(*holder.n, id, owner->id());
        if (got == want) continue;
        all = false;
        seen += fmt::format("node {} holds for {}: {}\n", &holder - sides, owner == &b ? "b" : "c", show(got));
      }
    return all;
  }
};

TEST(ManyItems, EveryItemOfLargeCopyJobsEndsSavedOnEveryNode) {
  const int files = envOr("CUEBOLT_MANY_FILES", 1000);
  const int rounds = envOr("CUEBOLT_MANY_ROUNDS", 3);
  TrioRig t;
  ASSERT_TRUE(t.joined());
  TempDir src;
  for (int round = 0; round < rounds; ++round) {
    const std::string id = t.job(folderOf(src.path(), "Show" + std::to_string(round), files, ".bin"), true);
    std::string seen;
    // A bound for a hang, not a speed: a round takes about 30 s under Wine, several
    // times that on a busy machine.
    bool ok = eventually([&] { return t.everywhere(id, {{"saved", files}}, seen); }, 300s);
    ASSERT_TRUE(ok) << "round " << round << ":\n" << seen;
  }
}

TEST(ManyItems, ACancelledReplaceJobStaysCancelledOnEveryNode) {
  const int files = envOr("CUEBOLT_MANY_FILES", 1000);
  TrioRig t;
  ASSERT_TRUE(t.joined());
  TempDir src;
  const std::string id = t.job(folderOf(src.path(), "Set", files, ".mov"), false);
  // With no Resolume to place them in, the received files wait for it; cancel every
  // item of both receivers while some are still on their way.
  ASSERT_TRUE(eventually([&] { return phaseCounts(*t.b.n, id, t.b.id()).count("noresolume") > 0; }, 60s));
  for (auto* s : {&t.b, &t.c}) {
    Call cancel;
    cancel.method = "POST";
    cancel.target = "/ui/cmd";
    cancel.headers = {{"X-Cbt-UI", "1"}, {"Content-Type", "application/json"}};
    cancel.body = dumpJSON(Json{{"job", id}, {"idx", -1}, {"action", "cancel"}});
    cancel.timeout = 120s;  // every item's task is stopped in turn
    auto r = request(s->port(), cancel);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string seen;
  bool ok = eventually([&] { return t.everywhere(id, {{"cancelled", files}}, seen); }, 120s);
  ASSERT_TRUE(ok) << seen;
  // And they stay so: once no item task runs or waits on either receiver, nothing
  // is left that could change them.
  ASSERT_TRUE(eventually(
      [&] { return t.b.n->receiver().runningCount() == 0 && t.c.n->receiver().runningCount() == 0; }, 120s));
  EXPECT_TRUE(t.everywhere(id, {{"cancelled", files}}, seen)) << seen;
}

}  // namespace
}  // namespace cuebolt::test
