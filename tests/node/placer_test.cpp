// Where a received file goes in this node's composition, and how it compares with
// the files it replaces: the placer against the fake Resolume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "harness/harness.h"
#include "match/index.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/state/jobstate.h"
#include "resmgr_rig.h"
#include "transfer/hash.h"

namespace cuebolt::test {
namespace {

using node::Placer;

// Creates missing parent folders and replaces an earlier file at p. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the caller takes a
// fingerprint or sets a file time. Binary mode keeps the byte count equal to data.size() on every
// platform.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Name and content are separate on purpose: a spec can be called "30.1 Intro.mov" while its
// fingerprint and size come from new.mov. The prefix is taken from the name alone, and it is what
// separates one song's cells from another's when the cells are expanded.
node::FileSpec specOf(const std::string& name, const fs::path& content) {
  node::FileSpec f;
  f.name = name;
  auto fp = transfer::fingerprint(content);
  f.fp = fp.fp;
  f.size = fp.size;
  f.prefix = match::prefixOf(name);
  return f;
}

node::Pin pin(int layer, int clip) { return node::Pin{layer, clip}; }

// Turns a result into cell labels, so the cases compare positions and their order; a wrong order
// fails as much as a wrong cell.
std::vector<std::string> labelsOf(const match::Result& r) { return node::slotLabels(r.slots()); }

// ---- resolution against a composition ----------------------------------------

// Media files on disk and a composition that plays them:
//   a.mov and a-copy.mov hold one content, b.mov another of the same size;
//   new.mov is the received file, new-copy.mov the same content elsewhere.
//   L1: C1 "30.1 Intro" a, C2 "30.2 Verse" b, C3 "Intro loop" a-copy
//   L2: C1 empty, C2 "30.1 Intro" a, C3 "31.1 Intro" a (another song), C4 "31.5 Loop" a-copy
//   L3: C1 "Intro new" new, C2 "Intro copy" new-copy, C3 "Intro again" new
struct Show {
  // Declared before the paths because members are initialised in this order and each path is built
  // from this folder.
  TempDir media;
  std::string a, aCopy, b, neu, neuCopy;

  Show()
      : a((media / "a.mov").string()),
        aCopy((media / "a-copy.mov").string()),
        b((media / "b.mov").string()),
        neu((media / "new.mov").string()),
        neuCopy((media / "new-copy.mov").string()) {
    // a and b have equal size, 4000 bytes, so only a fingerprint can tell them apart, while the
    // new files have 3000, a size no old file has. A test that changes these lengths loses one of
    // the two distinctions.
    writeFile(a, std::string(4000, 'a'));
    writeFile(aCopy, std::string(4000, 'a'));
    writeFile(b, std::string(4000, 'b'));
    writeFile(neu, std::string(3000, 'n'));
    writeFile(neuCopy, std::string(3000, 'n'));
  }

  // Positions come from the place in the arrays, counted from 1. The empty object at the start of
  // the second layer therefore holds L2·C1 open and moves the intro to L2·C2.
  Json fixture() const {
    auto clip = [](const std::string& name, const std::string& path) { return Json{{"name", name}, {"path", path}}; };
    return Json{{"layers",
                 Json::array({
                     Json{{"name", "Songs"},
                          {"clips", Json::array({clip("30.1 Intro", a), clip("30.2 Verse", b),
                                                 clip("Intro loop", aCopy)})}},
                     Json{{"name", "More"},
                          {"clips", Json::array({Json::object(), clip("30.1 Intro", a), clip("31.1 Intro", a),
                                                 clip("31.5 Loop", aCopy)})}},
                     Json{{"name", "New"},
                          {"clips", Json::array({clip("Intro new", neu), clip("Intro copy", neuCopy),
                                                 clip("Intro again", neu)})}},
                 })}};
  }
};

// The order of the members matters: show.fixture() is called to build r, and the media files have
// to outlive the node that reads them, so show comes first.
struct ResolveRig {
  Show show;
  ResRig r{show.fixture(), {.websocket = false, .noRealtime = true}};
  Placer& p() { return r.n->placer(); }
  ResolveRig() {
    scanned(r);
    // The rule sends prefix 77 to layer 1, clip 2. reasonOf passes the same rule by hand, so the
    // two have to be changed together.
    r.n->cfg().update([](node::Config& c) { c.rules = {node::Rule{"77", 1, 2}}; });
  }
  // Asks the matcher directly for the reason, so the cases can check that the placer keeps it, or
  // adds its suffix to it, without repeating the matcher's wording.
  std::string reasonOf(const std::string& name) {
    auto ix = r.res().index(Context::background(), 0s);
    return match::resolve(ix.get(), name, {{"77", 1, 2}}).reason;
  }
};

TEST(Placer, ResolvesPinsNamesRulesAndChoicesWithTheCellsOfTheSameOldFile) {
  ResolveRig rig;
  auto& s = rig.show;
  const std::string matchReason = rig.reasonOf("30.1 Intro.mov");
  ASSERT_FALSE(matchReason.empty());

  // The kind tells whether cells were decided by the placer: a pin or an expansion that added
  // cells gives "rule", while a match or choice that gained no cell stays "match".
  struct Case {
    const char* what;
    std::string name;
    std::optional<node::Pin> pin;
    // Either a plain path or "keys:" followed by a path key, a bar and the clip name in lower
    // case. Empty means that nothing was chosen by hand.
    std::string choice;
    std::vector<std::string> applied;  // old paths of an earlier, partial apply
    bool noSameFile;
    std::string kind;
    std::vector<std::string> labels;
    std::string reason;
  } cases[] = {
      {"pinned cell without an indexed clip: the bare cell", "30.1 Intro.mov", pin(2, 1), "", {}, false, "rule",
       {"L2·C1"}, "chọn đúng ô"},
      {"pinned cell whose file has no copy (b has a's size, not its content)", "30.1 Intro.mov", pin(1, 2), "", {},
       false, "rule", {"L1·C2"}, "chọn đúng ô"},
      {"pinned cell pulls in the same path and a copy, not another song's cells", "30.1 Intro.mov", pin(1, 1), "",
       {}, false, "rule", {"L1·C1", "L2·C2", "L1·C3"}, "chọn đúng ô + 2 ô khác dùng cùng file"},
      {"noSameFile keeps the pinned cell alone", "30.1 Intro.mov", pin(1, 1), "", {}, true, "rule", {"L1·C1"},
       "chọn đúng ô"},
      {"a name resolves by the index and pulls in the copy", "30.1 Intro.mov", std::nullopt, "", {}, false, "rule",
       {"L1·C1", "L2·C2", "L1·C3"}, matchReason + " + 1 ô khác dùng cùng file"},
      {"noSameFile returns the match as resolved", "30.1 Intro.mov", std::nullopt, "", {}, true, "match",
       {"L1·C1", "L2·C2"}, matchReason},
      {"a configured rule", "77 Cue.mov", std::nullopt, "", {}, false, "rule", {"L1·C2"},
       rig.reasonOf("77 Cue.mov")},
      {"a choice by path", "Whatever.mov", std::nullopt, s.b, {}, false, "match", {"L1·C2"}, "đã chọn tay"},
      {"a choice by keys expands with the file's own prefix", "30.1 Intro.mov", std::nullopt,
       "keys:" + match::pathKey(s.aCopy) + "|intro loop", {}, false, "rule", {"L1·C3", "L1·C1", "L2·C2"},
       "đã chọn tay 1 clip + 2 ô khác dùng cùng file"},
      {"a cell holding the new content calls no copy of it, its own path does", "30.1 Intro.mov", pin(3, 1), "", {},
       false, "rule", {"L3·C1", "L3·C3"}, "chọn đúng ô + 1 ô khác dùng cùng file"},
      {"old paths of a partial apply still pull in the old file's cells", "30.1 Intro.mov", pin(3, 1), "",
       {"", s.a}, false, "rule", {"L3·C1", "L1·C1", "L2·C2", "L1·C3", "L3·C3"},
       "chọn đúng ô + 4 ô khác dùng cùng file"},
  };
  // One rig serves all the cases, so what the placer caches in one case is still there in the
  // next. The check on new-copy.mov after the loop depends on that.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.r.n->cfg().update([&](node::Config& cfg) { cfg.noSameFile = c.noSameFile; });
    // The content is new.mov under whatever name the case gives, so a pin on L3·C1 meets a cell
    // that already holds the received bytes.
    node::FileSpec f = specOf(c.name, s.neu);
    f.pin = c.pin;
    node::Work w;
    w.choice = c.choice;
    // The empty old path in the last case stands for a cell that held nothing before, and it must
    // pull in no cells. Only a does: it brings L1·C1, L2·C2 and L1·C3.
    for (auto& old : c.applied) w.applied.push_back(node::AppliedSlot{.layer = 3, .clip = 1, .oldPath = old});
    // Traced for the pin on L1·C1: its path a is also in L2·C2 and L2·C3, and a-copy, with equal
    // content, is in L1·C3 and L2·C4. The two cells numbered 31.x belong to other songs and drop
    // out. Three cells remain, the pinned one first, and the reason counts the 2 others.
    auto r = rig.p().resolveSpec(Context::background(), f, w);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(labelsOf(r), c.labels);
    EXPECT_EQ(r.reason, c.reason);
  }

  // Only files of a wanted size were read for a fingerprint: new-copy.mov (3000
  // bytes, never among the old files) is not in the cache, so bytes changed behind
  // its unchanged size and time are seen.
  auto t = fs::last_write_time(s.neuCopy);
  // The length stays at 3000 bytes and the old time is put back afterwards, so an entry cached
  // during the cases would still look valid and return the fingerprint of the 'n' bytes. Getting
  // that of the 'm' bytes proves that no case read this file, not even those pinned to a cell that
  // holds new.mov.
  writeFile(s.neuCopy, std::string(3000, 'm'));
  fs::last_write_time(s.neuCopy, t);
  EXPECT_EQ(rig.p().fingerprint(s.neuCopy).first, transfer::fingerprint(s.neuCopy).fp);

  // A pinned cell with an indexed clip carries its name and path.
  node::FileSpec f = specOf("30.2 Verse.mov", s.neu);
  f.pin = pin(1, 2);
  auto r = rig.p().resolveSpec1(Context::background(), "", f);
  ASSERT_EQ(r.ruleSlots.size(), 1u);
  EXPECT_EQ(r.ruleSlots[0].name, "30.2 Verse");
  EXPECT_EQ(r.ruleSlots[0].path, s.b);
  f.pin = pin(2, 1);
  // A pin on an empty cell still yields one slot. Its empty path says there is no old file, so
  // nothing can be expanded from it.
  r = rig.p().resolveSpec1(Context::background(), "", f);
  ASSERT_EQ(r.ruleSlots.size(), 1u);
  EXPECT_EQ(r.ruleSlots[0].path, "");
  EXPECT_EQ(r.ruleSlots[0].name, "");
}

TEST(Placer, AmbiguousAndUnmatchedResultsAreNotExpanded) {
  ResolveRig rig;
  auto& s = rig.show;
  match::Result amb;
  amb.kind = "ambiguous";
  // The old path a has other cells in this composition, so an expansion would have something to
  // add. An empty ruleSlots thus shows that the ambiguous result was passed through and left for a
  // person to choose.
  amb.cands.push_back(match::Group{.path = s.a, .slots = {match::Slot{.layer = 1, .clip = 1, .path = s.a}}});
  auto out = rig.p().expandSameFile(Context::background(), {s.a}, amb, specOf("30.1 Intro.mov", s.neu));
  EXPECT_EQ(out.kind, "ambiguous");
  EXPECT_TRUE(out.ruleSlots.empty());
  EXPECT_EQ(out.cands.size(), 1u);

  auto none = rig.p().resolveNow(Context::background(), "99.9 Nothing.mov", "");
  EXPECT_EQ(none.kind, "none");
  // The same old path is offered again, this time to a result without cells: expansion must not
  // turn "none" into a replacement.
  auto again = rig.p().expandSameFile(Context::background(), {s.a}, none, specOf("99.9 Nothing.mov", s.neu));
  EXPECT_EQ(again.kind, "none");
  EXPECT_TRUE(again.slots().empty());

  // A cancelled caller gets its input back.
  match::Result rule;
  rule.kind = "rule";
  rule.reason = "chọn đúng ô";
  // Uncancelled, this cell would grow to three, as the pin on L1·C1 does in the cases above. One
  // label and a reason without a count show that the work stopped before anything was added.
  rule.ruleSlots = {match::Slot{.layer = 1, .clip = 1, .path = s.a}};
  Context ctx = Context::background().child();
  // Cancelled before the call, so the outcome does not depend on how far the expansion gets.
  ctx.cancel();
  auto cancelled = rig.p().expandSameFile(ctx, {}, rule, specOf("30.1 Intro.mov", s.neu));
  EXPECT_EQ(labelsOf(cancelled), std::vector<std::string>{"L1·C1"});
  EXPECT_EQ(cancelled.reason, "chọn đúng ô");
}

TEST(Placer, AVanishedChoiceIsLookedForInOneScanOnlyWhenTheIndexIsTenSecondsOld) {
  ResolveRig rig;
  auto& s = rig.show;
  const std::string late = (s.media / "late.mov").string();
  writeFile(late, "late");
  // Reads of layer 2 stand for scans: one scan reads the layer once, so the differences from this
  // baseline count the scans.
  const int reads = rig.r.layerReads(2);

  // The chosen clip appears in Resolume after the last scan.
  rig.r.fake.setClip(2, 1, Json{{"name", "Late"}, {"path", late}});
  auto r = rig.p().resolveNow(Context::background(), "Late.mov", late);
  EXPECT_EQ(r.kind, "none");
  EXPECT_EQ(r.reason, "clip đã chọn không còn trong deck");
  EXPECT_EQ(rig.r.layerReads(2), reads) << "an index younger than 10 s is not scanned again";

  // Exactly ten seconds is already old enough. The scan this causes makes the index young again,
  // which is why the clock has to move once more before the next lookup can scan.
  rig.r.clock.advance(10s);
  r = rig.p().resolveNow(Context::background(), "Late.mov", late);
  EXPECT_EQ(rig.r.layerReads(2), reads + 1);
  EXPECT_EQ(r.kind, "match");
  EXPECT_EQ(labelsOf(r), std::vector<std::string>{"L2·C1"});

  // Gone for good: one scan, then "none".
  rig.r.clock.advance(10s);
  r = rig.p().resolveNow(Context::background(), "Gone.mov", "keys:/nowhere/gone.mov|gone");
  // Two more than the baseline in total: a choice that is still missing after the new scan is
  // given up and does not cause another.
  EXPECT_EQ(rig.r.layerReads(2), reads + 2);
  EXPECT_EQ(r.kind, "none");
  EXPECT_EQ(r.reason, "clip đã chọn không còn trong deck");
}

TEST(Placer, NoIndexWhileResolumeIsOfflineIsNotConnected) {
  Show show;
  ResRig r(show.fixture(), {.websocket = false, .noRealtime = true});
  r.fake.closePort();
  // The first online check may have answered before the port closed: let it end,
  // and let the next one find Resolume gone.
  ASSERT_TRUE(eventually([&] { return r.passes() >= 1; }));
  // Stops as soon as the node counts Resolume as offline, after three passes at most; the
  // assertion that follows reports it if that was not enough.
  for (int i = 0; i < 3 && r.res().online(); ++i) r.pass();
  ASSERT_FALSE(r.res().online());
  // Zero means that no scan has ever finished. With an earlier index at hand the calls below could
  // resolve from it, and the test would prove nothing.
  ASSERT_EQ(r.res().status().index.at, 0);
  // A pin already names its cell, yet it needs the index as well, to find the clip there and the
  // other cells of its file. Both ways have to fail alike.
  for (auto pinned : {false, true}) {
    node::FileSpec f = specOf("30.1 Intro.mov", show.neu);
    if (pinned) f.pin = pin(1, 1);
    try {
      r.n->placer().resolveSpec(Context::background(), f, {});
      // Reached only when nothing was thrown. The failure is not fatal, so the other variant still
      // runs.
      ADD_FAILURE() << "resolved without an index";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(node::ErrNotConnected)) << e.text();
    }
  }
}

// ---- pure helpers -----------------------------------------------------------

TEST(Placer, LabelsAndCandidates) {
  using match::Slot;
  // The repeated L1·C2 appears once, at its first place.
  EXPECT_EQ(node::slotLabels({Slot{.layer = 1, .clip = 2}, Slot{.layer = 1, .clip = 2}, Slot{.layer = 3, .clip = 1}}),
            (std::vector<std::string>{"L1·C2", "L3·C1"}));
  EXPECT_TRUE(node::slotLabels({}).empty());

  match::Result r;
  r.kind = "ambiguous";
  r.cands = {match::Group{.key = "/m/a.mov|intro",
                          .name = "Intro",
                          .path = "/m/a.mov",
                          .base = "a.mov",
                          .slots = {Slot{.layer = 2, .clip = 1}, Slot{.layer = 1, .clip = 4}, Slot{.layer = 2, .clip = 1}},
                          .score = 0.75},
             match::Group{.key = "/m/b.mov|b", .name = "b", .path = "/m/b.mov", .base = "b.mov", .score = 0.5}};
  auto c = node::candidates(r);
  ASSERT_EQ(c.size(), 2u);
  // The repeated L2·C1 is dropped and the group's own order kept: L2·C1 stays ahead of L1·C4. The
  // second group has no cells and still becomes a candidate.
  EXPECT_EQ(c[0], (node::Cand{"/m/a.mov|intro", "Intro", "/m/a.mov", "a.mov", {"L2·C1", "L1·C4"}, 0.75}));
  EXPECT_EQ(c[1], (node::Cand{"/m/b.mov|b", "b", "/m/b.mov", "b.mov", {}, 0.5}));

  // Cells count from 1, so a layer or clip of 0 is no cell and is dropped. Of the two entries for
  // L2·C2 the first stays although their paths differ, which leaves L2·C2 and L1·C1 in the order
  // they came.
  EXPECT_EQ(node::slotLabels(node::dedupeSlots({Slot{.layer = 0, .clip = 1}, Slot{.layer = 2, .clip = 2, .path = "x"},
                                                Slot{.layer = 1, .clip = 0}, Slot{.layer = 2, .clip = 2, .path = "y"},
                                                Slot{.layer = 1, .clip = 1}})),
            (std::vector<std::string>{"L2·C2", "L1·C1"}));
  std::vector<Slot> cells{Slot{.layer = 1, .clip = 1, .path = "/m/A.mov"}, Slot{.layer = 1, .clip = 1, .path = "/m/b.mov"}};
  EXPECT_TRUE(node::slotHas(cells, 1, 1, "file:///m/a.mov"));
  EXPECT_FALSE(node::slotHas(cells, 1, 1, "/m/b.mov")) << "the first cell at that place counts";
  EXPECT_FALSE(node::slotHas(cells, 1, 2, "/m/a.mov"));
}

TEST(Placer, SameFileNeedsEveryCellToHoldTheFileByNameAndFingerprint) {
  TempDir d;
  const std::string here = (d / "30.1 Intro 05.03.2026 09h07p.MOV").string();  // a stamped copy
  const std::string other = (d / "30.1 Intro.mov").string();
  const std::string renamed = (d / "Something else.mov").string();
  // Old and new text are both 15 bytes long, so size cannot separate them. The file called "30.1
  // Intro.mov" fails by fingerprint alone, and "Something else.mov" by name alone.
  writeFile(here, "the new content");
  writeFile(other, "the old content");
  writeFile(renamed, "the new content");
  node::FileSpec f = specOf("30.1 intro.mov", here);
  auto cell = [](const std::string& path) { return match::Slot{.layer = 1, .clip = 1, .path = path}; };
  node::FileSpec noFp = f;
  noFp.fp = "";
  node::FileSpec pinned = f;
  pinned.pin = pin(1, 1);
  node::FileSpec otherSize = f;
  // One byte more while name and fingerprint still agree, so only the size check can refuse this
  // spec.
  otherSize.size += 1;

  struct Case {
    const char* what;
    std::vector<match::Slot> cells;
    // Empty for a receiver. The origin gives the path it sends from, and a cell that plays this
    // very path counts even when the file is pinned.
    std::string src;
    node::FileSpec file;
    bool want;
  } cases[] = {
      {"no cells", {}, "", f, false},
      {"no fingerprint", {cell(here)}, "", noFp, false},
      {"an empty cell", {cell("")}, "", f, false},
      {"same name by stamp and case, same content", {cell(here)}, "", f, true},
      {"every cell must pass", {cell(here), cell(other)}, "", f, false},
      {"same content under another name", {cell(renamed)}, "", f, false},
      {"same name, other size", {cell(here)}, "", otherSize, false},
      {"a receiver never counts a pinned file in place", {cell(here)}, "", pinned, false},
      {"the origin's own source path counts, even pinned", {cell(here)}, "file://" + here, pinned, true},
      {"an unreadable cell file", {cell((d / "30.1 Intro.mov.gone").string())}, "", f, false},
      {"a NUL in the path is no path", {cell(here + std::string(1, '\0') + "/../30.1 Intro.mov")}, "", f, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the NUL case the part before the NUL is the path of the stamped copy, which would pass.
    // The expected false shows that the path is refused whole and not cut at the NUL.
    EXPECT_EQ(node::sameFile(c.cells, c.src, c.file), c.want);
  }
}

// ---- caches ---------------------------------------------------------------

struct QuietNode {
  // Declared before the node so that it is destroyed after it: the node's folder must exist for as
  // long as the node does.
  TempDir dir;
  std::unique_ptr<node::Node> n;
  QuietNode() {
    // Set before the node is created, so that it already holds while the node starts.
    test::setEnv("BOLTCUE_QUIET", "1");
    n = test::createNode(dir.path().string(), false, freePort(), false);
  }
};

TEST(Placer, SizesAreCachedAndTheCacheStartsOverPastTwentyThousand) {
  QuietNode q;
  Placer& p = q.n->placer();
  TempDir d;
  const std::string first = (d / "first.mov").string();
  const std::string folder = (d / "folder").string();
  fs::create_directories(folder);
  EXPECT_EQ(p.fileSize(folder), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(p.fileSize(first), std::make_pair(int64_t{0}, false));
  writeFile(first, "12345");
  // The file exists by now, but the answer "missing" was cached by the lookup before it was
  // written. This stale entry is the probe for the rest of the test: it changes to 5 bytes only
  // once the cache has been emptied.
  EXPECT_EQ(p.fileSize(first), std::make_pair(int64_t{0}, false)) << "a fresh entry is trusted";
  EXPECT_EQ(p.fileSize(first + std::string(1, '\0') + "/x"), std::make_pair(int64_t{0}, false))
      << "a NUL in the path is no path";

  // 20000 entries in all: the next store keeps them, the one after starts over.
  for (int i = 0; i < 19998; ++i) p.fileSize((d / ("missing-" + std::to_string(i))).string());
  p.fileSize((d / "one-more").string());
  // This lookup is a hit and adds nothing, so the count stays at 20001. The next new path finds it
  // above 20000 and clears the cache before it is stored.
  EXPECT_EQ(p.fileSize(first), std::make_pair(int64_t{0}, false)) << "20001 entries are still kept";
  p.fileSize((d / "and-another").string());
  EXPECT_EQ(p.fileSize(first), std::make_pair(int64_t{5}, true)) << "the store past 20001 started over";
}

TEST(Placer, FingerprintsLastUntilSizeOrTimeChangeAndTheCacheStartsOverPastFiveThousand) {
  QuietNode q;
  Placer& p = q.n->placer();
  TempDir d;
  const fs::path first = d / "first.mov";
  writeFile(first, std::string(1000, 'x'));
  // A time of whole seconds, which every system sets as it is.
  const fs::file_time_type t = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(first));
  fs::last_write_time(first, t);
  auto fp1 = p.fingerprint(first.string());
  EXPECT_EQ(fp1.second, 1000);
  EXPECT_EQ(fp1.first, transfer::fingerprint(first).fp);

  // Same size and time: the cached fingerprint, although the bytes changed.
  writeFile(first, std::string(1000, 'y'));
  fs::last_write_time(first, t);
  EXPECT_EQ(p.fingerprint(first.string()), fp1);
  // A new time: read again.
  fs::last_write_time(first, t + std::chrono::seconds(1));
  // The new fingerprint replaces the entry of the same path, so first.mov still counts as one
  // entry in the sum below.
  auto fp2 = p.fingerprint(first.string());
  EXPECT_EQ(fp2.first, transfer::fingerprint(first).fp);
  EXPECT_NE(fp2.first, fp1.first);
  // A file that cannot be read throws, unlike fileSize, which answers with false. Neither failing
  // call may leave an entry, or the count below would be off.
  EXPECT_THROW(p.fingerprint((d / "missing.mov").string()), Error);
  EXPECT_THROW(p.fingerprint(first.string() + std::string(1, '\0') + "/x"), Error);

  // Bytes changed behind an unchanged size and time stay unseen until the cache
  // starts over: 5000 entries are kept, the store after 5001 empties it.
  writeFile(first, std::string(1000, 'z'));
  fs::last_write_time(first, t + std::chrono::seconds(1));
  // With the entry of first.mov these make 5000. The next file is the 5001st and is still stored
  // beside the others; the one after it finds more than 5000 and starts the cache over.
  for (int i = 0; i < 4999; ++i) {
    auto f = d / "many" / (std::to_string(i) + ".mov");
    writeFile(f, std::to_string(i));
    p.fingerprint(f.string());
  }
  writeFile(d / "one-more.mov", "1");
  p.fingerprint((d / "one-more.mov").string());
  EXPECT_EQ(p.fingerprint(first.string()), fp2) << "5001 entries are still kept";
  writeFile(d / "and-another.mov", "2");
  p.fingerprint((d / "and-another.mov").string());
  EXPECT_EQ(p.fingerprint(first.string()).first, transfer::fingerprint(first).fp);
}

// ---- media check ----------------------------------------------------------

std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
// The size field counts itself and the type, hence the 8: a payload of 100 bytes gives 108. The
// type has to be exactly four characters, or the size no longer fits.
std::string box(const std::string& type, const std::string& payload) { return be(8 + payload.size(), 4) + type + payload; }
// Nests the boxes as a reader walks them: the handler tells picture from sound, and the single
// sample entry in stsd carries the codec. The track header is all zeros, so the picture size
// stands only in the video entry.
std::string trak(const std::string& handler, const std::string& entry) {
  std::string hdlr = box("hdlr", be(0, 4) + be(0, 4) + handler + std::string(12, '\0') + "x");
  std::string stsd = box("stsd", be(0, 4) + be(1, 4) + entry);
  return box("trak", box("tkhd", std::string(84, '\0')) + box("mdia", hdlr + box("minf", box("stbl", stsd))));
}
// The entry is 86 bytes long as its first field says. Width and height sit at offsets 32 and 34,
// and the 36 bytes written so far are filled up with 50 zeros. The code must have four characters,
// or these offsets shift.
std::string videoEntry(const std::string& code, int w, int h) {
  std::string e = be(86, 4) + code + std::string(6, '\0') + be(1, 2) + std::string(16, '\0') + be(w, 2) + be(h, 2);
  return e + std::string(86 - e.size(), '\0');
}
// The fields add up to the declared 36 bytes. The rate is a 16.16 fixed-point number; the cast
// comes before the shift because 48000 << 16 is 3145728000, too large for a 32-bit int but not for
// the four bytes written.
std::string soundEntry(const std::string& code, int channels, int rate) {
  return be(36, 4) + code + std::string(6, '\0') + be(1, 2) + be(0, 2) + be(0, 2) + be(0, 4) + be(channels, 2) +
         be(16, 2) + be(0, 2) + be(0, 2) + be(uint64_t(rate) << 16, 4);
}
// A QuickTime movie: a video track of that code and size, and sound at that rate
// unless it is 0.
std::string movie(const std::string& code, int w, int h, int rate = 0) {
  // Only the headers are built, with no media data behind them: the check compares what the
  // structure says and needs no picture.
  std::string p = box("mvhd", std::string(100, '\0')) + trak("vide", videoEntry(code, w, h));
  if (rate) p += trak("soun", soundEntry("mp4a", 2, rate));
  return box("ftyp", "qt  " + be(0, 4) + "qt  ") + box("moov", p);
}

TEST(Placer, MediaCheckComparesTheNewFileWithEachReachableOldFileOnce) {
  QuietNode q;
  TempDir tmp;
  // The node stands in for a Resolume machine whose share is "share": files
  // under "elsewhere" are out of its reach.
  const fs::path d = tmp / "share";
  auto file = [&](const std::string& name, const std::string& data) {
    writeFile(d / name, data);
    return (d / name).string();
  };
  const std::string hap = file("hap.mov", movie("Hap1", 1920, 1080));
  const std::string hap2 = file("hap2.mov", movie("Hap1", 1920, 1080));
  const std::string h264 = file("h264.mov", movie("avc1", 1920, 1080));
  const std::string big = file("big.mov", movie("Hap1", 3840, 2160));
  const std::string sound = file("sound.mov", movie("Hap1", 1920, 1080, 48000));
  const std::string sound44 = file("sound44.mov", movie("Hap1", 1920, 1080, 44100));
  // The file type box takes 20 bytes and the header of moov 8, so the cut at 60 falls 32 bytes
  // into mvhd. The kind is still recognisable, but moov promises more bytes than the file has.
  const std::string cut = file("cut.mov", movie("avc1", 1920, 1080).substr(0, 60));
  const std::string odd = file("notes.xyz", "not a movie");
  const std::string outside = (tmp / "elsewhere" / "hap.mov").string();
  // Codec and size both differ from the new file it is compared with, so if it were read the
  // result would show it.
  writeFile(outside, movie("avc1", 640, 360));
  q.n->res().reconfigure(q.n->cfg().update([&](node::Config& c) {
    c.agentless = true;
    c.shareLocal = {d.string()};
  }));

  // Declared before the placer that is given it, so that it is destroyed later.
  Mutex mu;
  Placer p(Placer::Deps{
      .cfg = q.n->cfg(), .log = q.n->log(), .res = q.n->res(), .applyMu = mu, .items = q.n->state()});
  // Both conditions have to hold before the cases mean anything: the last one expects silence
  // because the file is out of reach, not because it is missing.
  ASSERT_TRUE(p.pathHere(hap));
  ASSERT_FALSE(p.pathHere(outside));
  auto cells = [](std::vector<std::string> paths) {
    std::vector<match::Slot> out;
    int clip = 0;
    // Each path gets a clip number of its own, so two cells with one old file are still two cells,
    // and listing it once is the check's doing.
    for (auto& path : paths) out.push_back(match::Slot{.layer = 1, .clip = ++clip, .path = path});
    return out;
  };
  const std::string codec = "codec khác: HAP → H.264 · file mới giải mã bằng CPU — có thể nặng hơn, tụt FPS";
  const std::string size = "độ phân giải khác: 1920×1080 → 3840×2160";

  struct Case {
    const char* what;
    std::string neu;
    std::vector<std::string> old;
    // Approval covers a change of decode class only. A broken new file or another picture size is
    // a mismatch even when this is true, and a difference in sound alone is none even when it is
    // false.
    bool approved;
    node::MediaCheck want;
  } cases[] = {
      {"broken file of a checkable kind", cut, {hap}, true,
       {"", "file mới bị lỗi / chưa render xong (không đọc được cấu trúc file)", true, true}},
      {"a kind the probe does not know", odd, {hap}, false, {"", "", false, false}},
      {"same file, nothing differs", hap2, {hap, ""}, false, {"HAP 1920×1080", "", false, false}},
      {"decode class changes with approval: listed only", h264, {hap}, true, {"H.264 1920×1080", codec, false, false}},
      {"decode class changes without approval: mismatch", h264, {hap}, false,
       {"H.264 1920×1080", codec, true, false}},
      {"two cells of one old file: listed once", h264, {hap, "file://" + hap}, true,
       {"H.264 1920×1080", codec, false, false}},
      {"two old files with one difference: listed once", h264, {hap, hap2}, true,
       {"H.264 1920×1080", codec, false, false}},
      {"picture size: mismatch even with approval", big, {hap, h264}, true,
       {"HAP 3840×2160", size + "; codec khác: H.264 → HAP · " + size, true, false}},
      {"only sound differs", sound, {hap, sound44}, false,
       {"HAP 1920×1080 · âm thanh AAC 48 kHz",
        "file mới có âm thanh (file cũ không có); sample rate khác: 44.1 → 48 kHz", false, false}},
      {"unreadable and unrecognised old files change nothing", h264, {cut, odd, (d / "gone.mov").string()}, false,
       {"H.264 1920×1080", "", false, false}},
      {"a NUL in an old path is no path", h264, {hap + std::string(1, '\0') + "/x.mov"}, false,
       {"H.264 1920×1080", "", false, false}},
      {"an old file out of reach is not compared", h264, {outside}, false, {"H.264 1920×1080", "", false, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Differences from one old file are joined with a dot, those of several with a semicolon, and
    // equal texts are listed once. For big.mov the HAP file gives the size text and the H.264 file
    // gives codec and size; as these two texts differ, both appear and the size stands there
    // twice.
    auto got = p.mediaCheck(c.neu, cells(c.old), c.approved);
    EXPECT_EQ(got.media, c.want.media);
    EXPECT_EQ(got.diff, c.want.diff);
    EXPECT_EQ(got.mismatch, c.want.mismatch);
    EXPECT_EQ(got.broken, c.want.broken);
  }

}

}  // namespace
}  // namespace cuebolt::test
