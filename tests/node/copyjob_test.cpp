// A copy job between two nodes on loopback, end to end: the folder arrives with its
// tree, verified, every state reaches both sides, the stores survive a restart, and
// a job whose item still runs cannot be deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "node/state/store.h"
#include "origin_rig.h"
#include "pair_rig.h"
#include "transfer/fileio.h"

namespace cuebolt::test {
namespace {

// Each test builds its source under a TempDir, posts it to /ui/job on node a with b's id as the
// target, and judges the outcome from the nodes' stores. The job id in the reply, b's id and the
// file index together name an item in either store. Copying goes on after the post has returned,
// so the tests poll until the items reach the wanted phase and read paths and sizes only then.
void nameSides(char side, node::Config& c) { c.nodeName = side == 'a' ? "Máy A" : "Máy B"; }

// Looks at indexes 0 to files - 1. An item the store does not have yet counts as not there, so
// this can be polled before the job has reached the node.
bool allIn(node::Node& n, const std::string& job, const std::string& who, size_t files, const std::string& phase) {
  for (size_t i = 0; i < files; ++i) {
    auto it = n.store().getItem(job, who, static_cast<int64_t>(i));
    if (!it || it->phase != phase) return false;
  }
  return true;
}

// Gives one entry per index in order, so a timeout message tells an item that never appeared
// ("none; ") from one stuck in another phase.
std::string phasesOf(node::Node& n, const std::string& job, const std::string& who, size_t files) {
  std::string out;
  for (size_t i = 0; i < files; ++i) {
    auto it = n.store().getItem(job, who, static_cast<int64_t>(i));
    out += it ? it->phase + " (" + it->msg + "); " : "none; ";
  }
  return out;
}

TEST(CopyJob, AFolderArrivesVerifiedWithItsTreeAndBothSidesSeeItSaved) {
  auto p = std::make_unique<PairRig>(nameSides);
  ASSERT_TRUE(p->joined());
  TempDir src;
  // The keys are paths below src and serve again as the lookup for the landed bytes. The last file
  // is 2097152 - 7 = 2097145 bytes, so its length is no round block size.
  std::map<std::string, std::string> content = {
      {"Show/A/x.mov", patterned(300 << 10)},
      {"Show/y.txt", "notes"},
      {"Show/B/C/z.bin", patterned(2 << 20).substr(7)},
  };
  for (auto& [rel, bytes] : content) {
    fs::create_directories((src / rel).parent_path());
    writeFileAtomic(src / rel, bytes, 0644);
  }
  auto made = pagePost(p->a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {(src / "Show").string()}},
                                     {"copy", true},
                                     {"self", false},
                                     {"targets", {p->b.id()}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["job"]["id"];
  const size_t files = content.size();
  const std::string b = p->b.id();

  ASSERT_TRUE(eventually([&] { return allIn(*p->b.n, id, b, files, "saved"); }, 60s))
      << phasesOf(*p->b.n, id, b, files);
  ASSERT_TRUE(eventually([&] { return allIn(*p->a.n, id, b, files, "saved"); }, 20s))
      << "the sender sees the receiver's states: " << phasesOf(*p->a.n, id, b, files);

  // The dereferences here rely on the waits above, which saw an item for every index.
  auto job = *p->b.n->store().jobCopy(id);
  for (const auto& f : job.files) {
    auto it = *p->b.n->store().getItem(id, b, f.idx);
    fs::path landed = it.newPath;
    ASSERT_TRUE(fs::exists(landed)) << f.name;
    // The folder itself was posted, so f.rel begins with its name: "Show/A" and "x.mov" give the
    // key "Show/A/x.mov". An unknown key makes at() throw.
    EXPECT_TRUE(readFile(landed) == content.at(f.rel + "/" + f.name)) << f.name << " arrived changed";
    auto rel = landed.lexically_relative(p->b.media()).generic_string();
    EXPECT_EQ(rel.rfind("..", 0), std::string::npos) << "inside the media folder: " << landed;
    // Compares last path parts only: "Show/B/C" has its last slash at 6, so substr(7) is "C". A
    // name without a slash gives npos + 1, which wraps to 0 and keeps it whole.
    for (const auto& part : {f.rel, f.name})
      EXPECT_NE(rel.find(part.substr(part.rfind('/') + 1)), std::string::npos) << rel << " keeps " << part;
    EXPECT_EQ(it.done, f.size);
  }

  // Both stores survive a restart with the final states.
  const fs::path aHome = p->a.home.path(), bHome = p->b.home.path();
  p->a.n->stop();
  p->b.n->stop();
  for (const auto& home : {aHome, bHome}) {
    // A new Store on the same folder has only the files on disk to go by, so a state kept just in
    // memory would be missed here.
    node::Store reloaded(home);
    ASSERT_TRUE(reloaded.has(id)) << home;
    for (size_t i = 0; i < files; ++i)
      EXPECT_EQ(reloaded.getItem(id, b, static_cast<int64_t>(i))->phase, "saved") << home;
  }
}

// "Saved" promises the file survives a power cut, its name too: before an item is
// saved, its file's folder was synced with the final name in it, and so was each
// folder the receive made, in the folder above it.
TEST(CopyJob, AFileIsSavedOnlyOnceItsWholePathIsOnTheDrive) {
  PairRig p(nameSides);
  ASSERT_TRUE(p.joined());
  TempDir src;
  const std::vector<std::string> rels{"Show/x.mov", "Show/A/y.mov", "Show/A/B/z.mov"};
  for (const auto& rel : rels) {
    fs::create_directories((src / rel).parent_path());
    writeFileAtomic(src / rel, patterned(40 << 10), 0644);
  }
  struct Sync {
    std::string dir;
    std::set<std::string> names;  // what the folder held as the sync began
    std::set<int64_t> saved;      // the items saved on B by then
  };
  std::mutex m;
  std::string job;
  std::vector<Sync> syncs;
  const std::string b = p.b.id();
  // The hook runs while the nodes work, so job and syncs are shared under m. A folder that cannot
  // be listed ends the loop through ec instead of throwing inside the node.
  transfer::setFolderSyncHook([&](const std::string& dir) {
    Sync s{dir, {}, {}};
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      s.names.insert(it->path().filename().string());
    std::lock_guard g(m);
    for (int64_t i = 0; !job.empty() && i < static_cast<int64_t>(rels.size()); ++i)
      if (auto it = p.b.n->store().getItem(job, b, i); it && it->phase == "saved") s.saved.insert(i);
    syncs.push_back(std::move(s));
  });
  // Declared after what the hook captures, so it is destroyed first: the hook is gone before those
  // variables are, also when an ASSERT returns early.
  struct Unhook {
    ~Unhook() { transfer::setFolderSyncHook(nullptr); }
  } unhook;
  auto made = pagePost(p.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {(src / "Show").string()}},
                                     {"copy", true},
                                     {"self", false},
                                     {"targets", {b}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  {
    std::lock_guard g(m);
    job = made.json()["job"]["id"];
  }
  ASSERT_TRUE(eventually([&] { return allIn(*p.b.n, job, b, rels.size(), "saved"); }, 60s))
      << phasesOf(*p.b.n, job, b, rels.size());

  std::lock_guard g(m);
  // One single sync must satisfy all three: this folder, the name already in it, and the item not
  // yet saved.
  auto syncedWith = [&](const fs::path& dir, const std::string& name, int64_t notSaved) {
    return std::any_of(syncs.begin(), syncs.end(), [&](const Sync& s) {
      return s.dir == dir.lexically_normal().string() && s.names.count(name) && !s.saved.count(notSaved);
    });
  };
  for (int64_t i = 0; i < static_cast<int64_t>(rels.size()); ++i) {
    const fs::path landed = p.b.n->store().getItem(job, b, i)->newPath;
    EXPECT_TRUE(syncedWith(landed.parent_path(), landed.filename().string(), i)) << landed;
    // Climbs from the file's folder to the media folder. For a file at Show/A/B/z.mov below media
    // it asks for B in A, A in Show and Show in media.
    for (fs::path d = landed.parent_path(); d != p.b.media() && d.has_parent_path(); d = d.parent_path())
      EXPECT_TRUE(syncedWith(d.parent_path(), d.filename().string(), i)) << d << " made for " << landed;
  }
}

TEST(CopyJob, ARunningJobIsNotDeletedUntilItsItemsAreCancelled) {
  // The receiver moves 1 MB/s: an 8 MiB file keeps its item running for a while.
  PairRig p([](char side, node::Config& c) {
    nameSides(side, c);
    if (side == 'b') c.speedLimitMBps = 1;
  });
  p.b.n->setSpeedLimit(1);
  ASSERT_TRUE(p.joined());
  TempDir src;
  writeFileAtomic(src / "big.mov", patterned(8 << 20), 0644);
  auto made = pagePost(p.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {(src / "big.mov").string()}},
                                     {"copy", true},
                                     {"self", false},
                                     {"targets", {p.b.id()}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["job"]["id"];
  // Without this wait the delete could arrive before the item starts, and the refusal would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return p.b.n->receiver().isRunning(node::ItemKey{id, p.b.id(), 0}); }, 20s));

  auto refused = pagePost(p.b.port, "/ui/job/delete", dumpJSON(Json{{"job", id}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "job còn đang chạy — huỷ trước rồi xoá");
  EXPECT_TRUE(p.b.n->store().has(id));

  // Cancelled from the sender's page on the receiving machine, then deleted there.
  auto cancel = pagePost(p.a.port, "/ui/cmd",
                         dumpJSON(Json{{"node", p.b.id()}, {"job", id}, {"idx", -1}, {"action", "cancel"}}));
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The reply to the cancel does not show that the transfer has ended, and a delete is refused
  // while it runs, so wait for the receiver to let go.
  ASSERT_TRUE(eventually([&] { return !p.b.n->receiver().isRunning(node::ItemKey{id, p.b.id(), 0}); }, 20s));
  EXPECT_EQ(p.b.n->store().getItem(id, p.b.id(), 0)->phase, "cancelled");
  EXPECT_EQ(pagePost(p.b.port, "/ui/job/delete", dumpJSON(Json{{"job", id}})).status, 200);
  EXPECT_FALSE(p.b.n->store().has(id));
}

}  // namespace
}  // namespace cuebolt::test
