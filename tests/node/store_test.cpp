#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "harness/harness.h"
#include "node/state/store.h"
#include "store_fixture.h"

namespace cuebolt::node {
namespace {

TEST(Store, AddingAStoredIdChangesNothing) {
  StoreDir d;
  Ticks clk;
  Store s(d.path, clk.fn());
  ASSERT_TRUE(s.add(rec("j", 1)));
  ASSERT_TRUE(s.setItem("j", "me", 0, [](Item& it) { it.phase = "downloading"; }));
  ASSERT_TRUE(s.workOf("j", 1, [](Work& w) { w.manual = true; }));
  int64_t seen = 0;
  s.each([&](const JobRec& r) { seen = r.seen; });

  auto again = rec("j", 1);
  again.job.label = "other";
  EXPECT_FALSE(s.add(again));
  s.each([&](const JobRec& r) {
    EXPECT_EQ(r.seen, seen);
    EXPECT_EQ(r.job.label, "");
    EXPECT_EQ(r.states.at("me")[0].phase, "downloading");
    EXPECT_TRUE(r.work.at(1)->manual);
  });
}

TEST(Store, PruningKeepsTheNewestAndActiveJobsUpToTwiceTheLimit) {
  StoreDir d;
  Store s(d.path);
  // 60 jobs: the oldest two inactive (one finished, one held), the rest active.
  s.add(recIn("done", 1, "done"));
  s.add(recIn("ready", 2, "ready"));
  for (int i = 3; i <= 60; ++i) s.add(recIn("a" + std::to_string(i), i, "downloading"));
  ASSERT_EQ(s.views("", 0).size(), 60u);

  s.add(recIn("n61", 61, "downloading"));  // the oldest inactive job goes
  EXPECT_FALSE(s.has("done"));
  EXPECT_TRUE(s.has("ready"));
  s.add(recIn("n62", 62, "queued"));  // a held job is inactive too
  EXPECT_FALSE(s.has("ready"));
  EXPECT_TRUE(s.has("a3"));

  // Every older job active: the store grows to 120, then the oldest go regardless.
  for (int i = 63; i <= 120; ++i) s.add(recIn("n" + std::to_string(i), i, "downloading"));
  EXPECT_EQ(s.views("", 0).size(), 118u);
  s.add(recIn("n121", 121, "downloading"));
  s.add(recIn("n122", 122, "downloading"));
  EXPECT_EQ(s.views("", 0).size(), 120u);
  EXPECT_TRUE(s.has("a3"));
  s.add(recIn("n123", 123, ""));  // an item never written counts as active
  EXPECT_EQ(s.views("", 0).size(), 120u);
  EXPECT_FALSE(s.has("a3"));  // the oldest, though active
  EXPECT_TRUE(s.has("a4"));
}

TEST(Store, AJobJustAddedIsNeverPrunedByItsOwnOrAnotherArrival) {
  // Every stored job active: offers that no node has reported on yet (one older than
  // all, one newer, arriving back to back) both stay, the store grows instead.
  StoreDir d;
  Store s(d.path);
  for (int i = 10; i < 70; ++i) s.add(recIn("a" + std::to_string(i), i, "downloading"));
  EXPECT_TRUE(s.add(rec("old", 1)));
  EXPECT_TRUE(s.add(rec("new", 100)));
  EXPECT_TRUE(s.has("old"));
  EXPECT_TRUE(s.has("new"));
  EXPECT_EQ(s.views("", 0).size(), 62u);

  // At twice the limit the oldest stored job goes, never the one being added.
  StoreDir d2;
  Store full(d2.path);
  for (int i = 10; i < 130; ++i) full.add(recIn("a" + std::to_string(i), i, "downloading"));
  ASSERT_EQ(full.views("", 0).size(), 120u);
  EXPECT_TRUE(full.add(rec("older", 1)));
  EXPECT_TRUE(full.has("older"));
  EXPECT_FALSE(full.has("a10"));
  EXPECT_EQ(full.views("", 0).size(), 120u);

  // An origin's placeholder counts as active: the oldest inactive job goes instead.
  StoreDir d3;
  Store s3(d3.path);
  for (int i = 10; i < 70; ++i) s3.add(recIn("a" + std::to_string(i), i, "done"));
  auto queued = rec("q", 1, 1);
  Item it;
  it.phase = "queued";
  it.ph = true;
  queued.states["t"] = {it};
  EXPECT_TRUE(s3.add(queued));
  EXPECT_TRUE(s3.has("q"));
  EXPECT_FALSE(s3.has("a10"));
  EXPECT_TRUE(s3.has("a11"));
}

TEST(Store, MergeKeepsTheHigherSequenceAndNeverAPlaceholderFlag) {
  struct Case {
    bool storedPh;
    uint64_t storedSeq;
    uint64_t inSeq;
    bool stored;
  } cases[] = {
      {false, 5, 6, true},   // a newer state
      {false, 5, 5, false},  // an equal sequence keeps the stored state
      {false, 5, 4, false},
      {false, 0, 0, true},   // over an entry never written
      {true, 0, 0, true},    // over a placeholder, any sequence
      {true, 9, 1, true},
      // A node that restarted 900 times, seen by a node that never saw the item.
      {false, 0, 900'000'003, true},
      // Beyond what any node reaches: refused even where anything else is taken.
      {false, 0, uint64_t{1} << 53, false},
      {true, 0, UINT64_MAX, false},
      {false, 5, UINT64_MAX, false},
      // A late push from before one restart of its owner keeps the newer state...
      {false, 1'000'007, 5, false},
      // ...but a state further ahead than the owner's own report is no state of its.
      {false, 2'000'006, 5, true},
      {false, (uint64_t{1} << 53) - 1, 5, true},
  };
  for (const auto& c : cases) {
    StoreDir d;
    Store s(d.path);
    s.add(rec("j", 1));
    s.merge("j", "t", 1, Item{});
    s.with("j", [&](JobRec& r) {
      r.states["t"][1].phase = "stored";
      r.states["t"][1].seq = c.storedSeq;
      r.states["t"][1].ph = c.storedPh;
    });
    Item in;
    in.phase = "incoming";
    in.seq = c.inSeq;
    in.ph = true;
    EXPECT_EQ(s.merge("j", "t", 1, in), c.stored) << c.storedSeq << "/" << c.inSeq;
    auto got = s.getItem("j", "t", 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->phase, c.stored ? "incoming" : "stored");
    if (c.stored) {
      EXPECT_FALSE(got->ph);
    }
  }
}

TEST(Store, PlaceholdersNeverHideAReportedState) {
  StoreDir d;
  Ticks clk;
  Store s(d.path, clk.fn());
  s.add(rec("j", 1));
  EXPECT_TRUE(s.placeholder("j", "t", 0, "queued", "đang báo máy nhận"));
  auto p = s.getItem("j", "t", 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ph);
  EXPECT_EQ(p->seq, 0u);
  EXPECT_GT(p->at, 0);
  EXPECT_EQ(s.getItem("j", "t", 2)->phase, "");  // the list has one entry per file

  Item reported;
  reported.phase = "downloading";
  reported.seq = 3;
  reported.done = 10;
  ASSERT_TRUE(s.merge("j", "t", 0, reported));
  EXPECT_FALSE(s.placeholder("j", "t", 0, "offline", "x"));
  EXPECT_EQ(s.getItem("j", "t", 0)->phase, "downloading");

  s.placeholder("j", "t", 1, "queued", "a");
  s.with("j", [](JobRec& r) { r.states["t"][1].seq = 7; });  // a placeholder with a sequence
  EXPECT_TRUE(s.placeholder("j", "t", 1, "offline", "b"));
  auto over = s.getItem("j", "t", 1);
  EXPECT_EQ(over->phase, "offline");
  EXPECT_EQ(over->seq, 0u);
}

TEST(Store, ItemAndWorkOperationsRefuseIndexesOutsideTheFiles) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 3));
  s.add(rec("nosrc", 2, 3));
  s.with("j", [](JobRec& r) { r.src = {"/a", "/b", "/c"}; });
  for (int64_t idx : {int64_t(-1), int64_t(3)}) {
    EXPECT_FALSE(s.setItem("j", "me", idx, [](Item&) {})) << idx;
    EXPECT_FALSE(s.placeholder("j", "t", idx, "queued", "")) << idx;
    EXPECT_FALSE(s.merge("j", "t", idx, Item{})) << idx;
    EXPECT_FALSE(s.getItem("j", "me", idx)) << idx;
    EXPECT_FALSE(s.workOf("j", idx, [](Work&) {})) << idx;
    EXPECT_FALSE(s.addApplied("j", idx, AppliedSlot{})) << idx;
    EXPECT_FALSE(s.clearApplied("j", idx)) << idx;
    EXPECT_FALSE(s.srcPath("j", idx)) << idx;
  }
  EXPECT_FALSE(s.setItem("missing", "me", 0, [](Item&) {}));
  EXPECT_FALSE(s.addApplied("missing", 0, AppliedSlot{}));
  EXPECT_FALSE(fs::exists(s.journalPath()));  // a refused change writes nothing
  EXPECT_FALSE(s.getItem("j", "nobody", 0));  // no list for that node, nothing resized
  auto src = s.srcPath("j", 1);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->path, "/b");
  EXPECT_EQ(src->file.name, "f1");
  EXPECT_FALSE(s.srcPath("nosrc", 0));  // a target has no sources
}

TEST(Store, SetItemGrowsTheListAndRaisesTheSequence) {
  StoreDir d;
  Ticks clk;
  Store s(d.path, clk.fn());
  s.add(rec("j", 1, 5));
  s.with("j", [](JobRec& r) { r.states["me"] = {Item{}, Item{}}; });
  auto it = s.setItem("j", "me", 4, [](Item& i) { i.phase = "queued"; });
  ASSERT_TRUE(it);
  EXPECT_EQ(it->seq, 1u);
  EXPECT_EQ(it->at, clk.t);
  it = s.setItem("j", "me", 4, [](Item&) {});
  EXPECT_EQ(it->seq, 2u);
  auto v = s.view("j", "me");
  ASSERT_EQ(v->states.at("me").size(), 5u);
  EXPECT_EQ(v->states.at("me")[3].phase, "");
}

TEST(Store, WorkOfMakesTheListWithNullsElsewhere) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 3));
  EXPECT_TRUE(s.workOf("j", 0, [](Work&) {}));
  s.each([](const JobRec& r) {
    ASSERT_EQ(r.work.size(), 3u);
    EXPECT_TRUE(r.work[0].has_value());
    EXPECT_FALSE(r.work[1].has_value());
  });
  s.save();
  auto text = readFile(s.path());
  EXPECT_NE(text.find(R"("work":[{},null,null])"), std::string::npos) << text;
}

TEST(Store, ViewsAreNewestFirstAndLimited) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("b", 20, 1, "me"));
  s.add(rec("a", 10, 1, "peer"));
  s.add(rec("c", 30, 1, "peer"));
  auto ids = [](const std::vector<JobView>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.job.id);
    return out;
  };
  EXPECT_EQ(ids(s.views("me", 0)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(s.views("me", 3)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(s.views("me", 2)), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(s.view("b", "me")->mine);
  EXPECT_FALSE(s.view("a", "me")->mine);
  EXPECT_FALSE(s.view("zz", "me"));
}

// A job is handed out as a shared snapshot: item and work changes keep it (no copy
// of the file list for them), a change of the job makes a new one, and a snapshot
// already held never changes under its holder.
TEST(Store, JobSnapshotsAreSharedAndStayAsTheyWere) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("a", 10, 1, "peer"));
  EXPECT_EQ(s.jobCopy("zz"), nullptr);
  auto before = s.jobCopy("a");
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(s.setItem("a", "peer", 0, phase("downloading", "")));
  ASSERT_TRUE(s.workOf("a", 0, [](Work& w) { w.verified = true; }));
  ASSERT_TRUE(s.read("a", [](const JobRec& r) { EXPECT_EQ(r.job.id, "a"); }));
  EXPECT_EQ(s.jobCopy("a").get(), before.get());

  ASSERT_TRUE(s.with("a", [](JobRec& r) {
    r.job.label = "renamed";
    r.job.files[0].hash = "abc";
  }));
  auto after = s.jobCopy("a");
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->label, "renamed");
  EXPECT_EQ(after->files[0].hash, "abc");
  EXPECT_TRUE(before->label.empty());
  EXPECT_TRUE(before->files[0].hash.empty());

  s.remove("a");
  EXPECT_EQ(s.jobCopy("a"), nullptr);
  EXPECT_EQ(before->files.size(), 1u);  // still whole for its holder
}

TEST(Store, AFailedSaveIsRetriedOnlyAfterTheNextChange) {
  StoreDir d;
  auto dir = d.path / "cfg";
  fs::create_directories(dir);
  Store s(dir);
  s.add(rec("j", 1));
  fs::remove_all(dir);  // the write cannot succeed
  EXPECT_THROW(s.save(), Error);
  fs::create_directories(dir);
  s.save();
  EXPECT_FALSE(fs::exists(s.path()));
  s.remove("j");
  s.save();
  EXPECT_TRUE(fs::exists(s.path()));
}

// A finished item and the end of an undo reach the disk before their callers tell
// anyone, whichever of jobs.json and the journal was written last: a crash after a
// periodic save that caught the undo under way finds the item undone, its undo
// record empty and no undo to take up again, not an item to run from the start.
TEST(Store, FinishedItemsAndTheEndOfAnUndoOutliveACrashWhateverTheSaveCaught) {
  StoreDir d;
  {
    Store s(d.path);
    s.add(rec("j", 1, 2));
    ASSERT_TRUE(s.workDurably("j", 0, [](Work& w) { w.intent = cell(1); }));
    ASSERT_TRUE(s.workDurably("j", 0, [](Work& w) {
      w.applied.push_back(*w.intent);
      w.intent.reset();
    }));
    ASSERT_TRUE(s.workDurably("j", 1, [](Work& w) { w.intent = cell(7); }));
    ASSERT_TRUE(s.setItem("j", "me", 0, phase("undoing", "đang hoàn tác L1·C1")));
    ASSERT_TRUE(s.workDurably("j", 0, [](Work& w) { w.undoing = true; }));
    s.save();  // the periodic save catches the undo under way
    auto end = s.setItemAndWork(
        "j", "me", 0,
        [](Work& w) {
          w.applied.clear();
          w.undoing = false;
        },
        phase("undone", "đã trả file cũ về L1·C1"));
    ASSERT_TRUE(end);
    ASSERT_TRUE(s.setItem("j", "me", 1, phase("cancelled", "đã huỷ")));
    // The process dies here: no save.
  }
  Store s(d.path);
  auto undone = s.getItem("j", "me", 0);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->phase, "undone");
  EXPECT_EQ(undone->msg, "đã trả file cũ về L1·C1");
  EXPECT_EQ(s.getItem("j", "me", 1)->phase, "cancelled");
  s.read("j", [](const JobRec& r) {
    ASSERT_EQ(r.work.size(), 2u);
    ASSERT_TRUE(r.work[0] && r.work[1]);
    EXPECT_TRUE(r.work[0]->applied.empty());
    EXPECT_FALSE(r.work[0]->undoing);
    EXPECT_FALSE(r.work[0]->intent);
    ASSERT_TRUE(r.work[1]->intent);  // never settled: still there to be read back
    EXPECT_EQ(*r.work[1]->intent, cell(7));
  });
  // A later save holds all of it, and a stale line read again changes nothing.
  s.save();
  EXPECT_EQ(Store(d.path).getItem("j", "me", 0)->phase, "undone");
}

// The record of a received file reaches the drive with the item's word that its bytes
// are all here, in one journal line: a crash before the next save finds both.
TEST(Store, AReceivedFileIsKnownAfterACrashBeforeTheNextSave) {
  StoreDir d;
  {
    Store s(d.path);
    s.add(rec("j", 1, 2));
    s.save();
    auto it = s.setItemAndWork(
        "j", "me", 1,
        [](Work& w) {
          w.localPath = "/media/Tour/30.1 Intro.mov";
          w.verified = true;
        },
        [](Item& i) { i.done = 4096; });
    ASSERT_TRUE(it);
    // The process dies here: no save.
  }
  Store s(d.path);
  EXPECT_EQ(s.getItem("j", "me", 1)->done, 4096);
  s.read("j", [](const JobRec& r) {
    ASSERT_EQ(r.work.size(), 2u);
    ASSERT_TRUE(r.work[1]);
    EXPECT_EQ(r.work[1]->localPath, "/media/Tour/30.1 Intro.mov");
    EXPECT_TRUE(r.work[1]->verified);
  });
}

// Items of a job that end together wait for one sync of the journal between them,
// not each for a sync of its own in turn; and each is on the drive all the same when
// its call returns.
TEST(Store, ItemsThatFinishTogetherShareOneSyncOfTheJournal) {
  StoreDir d;
  constexpr int kItems = 8;
  {
    Store s(d.path);
    s.add(rec("j", 1, kItems));
    s.save();
    auto lines = [&] {
      std::ifstream in(s.journalPath());
      return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    std::atomic<int> syncs{0};
    // The first sync begins once every item's line is in the file. Lines that each
    // wait for their own sync before the next may be written never get there: it
    // gives up after a while.
    s.onJournalSync([&] {
      if (syncs++ > 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (lines() < kItems && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::vector<std::thread> items;
    for (int i = 0; i < kItems; ++i)
      items.emplace_back([&s, i] { EXPECT_TRUE(s.setItem("j", "me", i, phase("saved", "đã lưu"))); });
    for (auto& t : items) t.join();
    EXPECT_EQ(syncs.load(), 1);
    // The process dies here: no save.
  }
  Store s(d.path);
  for (int i = 0; i < kItems; ++i) {
    auto it = s.getItem("j", "me", i);
    ASSERT_TRUE(it) << i;
    EXPECT_EQ(it->phase, "saved") << i;
  }
}

// A crash between writing jobs.json and trimming the journal leaves lines that
// jobs.json already holds: reading them again, in order, ends at the same lists.
TEST(Store, AJournalLeftBehindBySaveReadsToTheSameRecords) {
  StoreDir d;
  std::string journal;
  {
    Store s(d.path);
    s.add(rec("j", 1, 2));
    s.add(rec("k", 2, 1));
    s.addApplied("j", 0, cell(1));
    s.addApplied("k", 0, cell(5));
    s.clearApplied("j", 0);
    s.addApplied("j", 0, cell(2));
    journal = readFile(s.journalPath());
    s.save();
    EXPECT_FALSE(fs::exists(s.journalPath()));
  }
  std::ofstream(d.path / "jobs.journal", std::ios::binary) << journal;
  EXPECT_EQ(appliedOn(d.path, "j", 0), std::vector<AppliedSlot>{cell(2)});
  EXPECT_EQ(appliedOn(d.path, "k", 0), std::vector<AppliedSlot>{cell(5)});
  // Lines for jobs or files the store does not hold are passed over.
  appendRaw(d.path / "jobs.journal", "\n" R"({"job":"gone","idx":0,"applied":[{"layer":1,"clip":1}]})"
                                     "\n" R"({"job":"k","idx":4,"applied":[{"layer":1,"clip":1}]})");
  Store s(d.path);
  EXPECT_FALSE(s.has("gone"));
  s.read("k", [](const JobRec& r) { EXPECT_EQ(r.work.size(), 1u); });
}

TEST(Store, LoadingKeepsWhatIsValid) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {R"([null,{"job":{"id":""}},{"job":{"id":"a","label":"first"}},{"job":{"id":"a","label":"second"}},{"job":{"id":"b"},"states":null}])",
       {"a", "b"}},
      {R"([{"job":{"id":"a","created":"yesterday"}},{"job":{"id":"b"}}])", {"b"}},  // a bad element costs only itself
      {R"({"job":{"id":"a"}})", {}},  // not an array
      {R"([{"job":{"id":"a"})", {}},  // cut off
      {"", {}},
  };
  for (const auto& c : cases) {
    StoreDir d;
    std::ofstream(d.path / "jobs.json") << c.text;
    Store s(d.path);
    std::vector<std::string> ids;
    for (const auto& v : s.views("", 0)) ids.push_back(v.job.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  StoreDir d;
  std::ofstream(d.path / "jobs.json") << R"([{"job":{"id":"a","label":"first"},"seen":5},{"job":{"id":"a","label":"second"},"seen":7}])";
  Store s(d.path);
  EXPECT_EQ(s.jobCopy("a")->label, "second");  // the later element wins
  s.each([](const JobRec& r) {
    EXPECT_EQ(r.seen, 7);  // kept as read
    EXPECT_TRUE(r.states.empty());
  });
}

TEST(OwnItems, SetSelfAnnouncesEveryStoredChangeAndNothingElse) {
  StoreDir d;
  Ticks clk;
  Store s(d.path, clk.fn());
  s.add(rec("j", 1, 2));
  std::vector<ItemKey> told;
  OwnItems own(s, [] { return std::string("me"); }, [&](const ItemKey& k, const Item&) { told.push_back(k); });

  own.setSelf("j", 0, [](Item&) {});  // a change that alters nothing still counts
  own.setSelf("j", 0, [](Item&) {});
  auto it = s.getItem("j", "me", 0);
  EXPECT_EQ(it->seq, 2u);
  EXPECT_EQ(it->at, clk.t);
  EXPECT_EQ(told, (std::vector<ItemKey>{{"j", "me", 0}, {"j", "me", 0}}));

  own.setSelf("j", 2, [](Item&) {});
  own.setSelf("nope", 0, [](Item&) {});
  EXPECT_EQ(told.size(), 2u);
}

TEST(OwnItems, AFinishedItemGoesBackToWorkOnlyWhenReopened) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 1));
  int told = 0;
  OwnItems own(s, [] { return std::string("me"); }, [&](const ItemKey&, const Item&) { ++told; });
  auto phaseNow = [&] { return s.getItem("j", "me", 0)->phase; };

  own.setSelf("j", 0, phase("downloading", "m"));
  own.setSelf("j", 0, phase("saved", "đã lưu"));
  const auto sealed = *s.getItem("j", "me", 0);
  // Late working states of any kind: a phase, a progress line that shows one.
  own.setSelf("j", 0, phase("verifying", "m"));
  own.setSelf("j", 0, [](Item& it) {
    it.phase = "downloading";
    it.done = 5;
  });
  EXPECT_EQ(*s.getItem("j", "me", 0), sealed) << "refused whole, sequence and time included";
  EXPECT_EQ(told, 2) << "a refused change is not announced";

  // A change that keeps the phase, or moves to another finished one, is taken.
  own.setSelf("j", 0, [](Item& it) { it.done = 9; });
  own.setSelf("j", 0, phase("cancelled", "đã huỷ"));
  EXPECT_EQ(phaseNow(), "cancelled");

  // A restart reopens the item for one change; the item is sealed again when it ends.
  s.reopen("j", "me", 0);
  own.setSelf("j", 0, phase("downloading", "m"));
  EXPECT_EQ(phaseNow(), "downloading");
  own.setSelf("j", 0, phase("error", "x"));
  own.setSelf("j", 0, phase("downloading", "m"));
  EXPECT_EQ(phaseNow(), "error");
}

TEST(OwnItems, AStoppedTaskChangesItsItemNoMore) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 1));
  OwnItems own(s, [] { return std::string("me"); }, nullptr);
  auto task = Context::background().child();
  std::thread t([&] {
    TaskWriter writer(task);
    own.setSelf("j", 0, phase("downloading", "m"));
    task.wait();  // stopped: from here on its changes are stale
    own.setSelf("j", 0, phase("verifying", "late"));
    own.setSelf("j", 0, phase("saved", "late"));
  });
  ASSERT_TRUE(test::eventually([&] {
    auto it = s.getItem("j", "me", 0);  // nothing until the task's first change
    return it && it->phase == "downloading";
  }));
  task.cancel();
  own.setSelf("j", 0, phase("cancelled", "đã huỷ"));  // the stopper, outside any task
  t.join();
  EXPECT_EQ(s.getItem("j", "me", 0)->phase, "cancelled");
  EXPECT_EQ(s.getItem("j", "me", 0)->msg, "đã huỷ");
  EXPECT_EQ(TaskWriter::current(), nullptr) << "the mark ends with its scope";
}

TEST(OwnItems, PhaseSetterKeepsSpeedOnlyWhileBytesMove) {
  for (const char* ph : {"downloading", "verifying", "ready", "error", "queued"}) {
    Item it;
    it.speed = 5;
    it.wait = true;
    it.done = 9;
    it.link = "wifi";
    phase(ph, "m")(it);
    EXPECT_EQ(it.phase, ph);
    EXPECT_EQ(it.msg, "m");
    EXPECT_FALSE(it.wait) << ph;
    bool keeps = std::string(ph) == "downloading" || std::string(ph) == "verifying";
    EXPECT_EQ(it.speed, keeps ? 5 : 0) << ph;
    EXPECT_EQ(it.done, 9);
    EXPECT_EQ(it.link, "wifi");
  }
}

TEST(OwnItems, AnItemStaysParkedOnlyUntilItsNextChange) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 1));
  OwnItems own(s, [] { return std::string("me"); }, nullptr);
  auto park = [](Item& it) {
    it.phase = "noresolume";
    it.parked = Parked::ForResolume;
  };
  auto parked = [&] { return s.getItem("j", "me", 0)->parked; };
  // Any later change makes a new state, even one that keeps the phase and the words.
  for (const ItemFn& next : {ItemFn([](Item& it) { it.done = 1; }), phase("cancelled", "đã huỷ")}) {
    own.setSelf("j", 0, park);
    EXPECT_EQ(parked(), Parked::ForResolume);
    own.setSelf("j", 0, next);
    EXPECT_EQ(parked(), Parked::No);
  }
  // It stays on this node: the state's JSON is the same parked or not.
  Item it = *s.getItem("j", "me", 0);
  Item p = it;
  p.parked = Parked::ForResolume;
  EXPECT_EQ(dumpJSON(toOJson(p)), dumpJSON(toOJson(it)));
}

TEST(OwnItems, ReadingWorkMakesTheRecord) {
  StoreDir d;
  Store s(d.path);
  s.add(rec("j", 1, 2));
  s.save();
  OwnItems own(s, [] { return std::string("me"); }, nullptr);
  EXPECT_EQ(own.work("j", 1), Work{});
  s.each([](const JobRec& r) { EXPECT_TRUE(r.work.at(1).has_value()); });
  fs::remove(s.path());
  s.save();  // the made record marked the store changed
  EXPECT_TRUE(fs::exists(s.path()));
  s.workOf("j", 1, [](Work& w) { w.localPath = "/x"; });
  EXPECT_EQ(own.work("j", 1).localPath, "/x");
  EXPECT_EQ(own.work("nope", 0), Work{});
}

}  // namespace
}  // namespace cuebolt::node
