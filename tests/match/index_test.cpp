/*
 * Checks how Resolume clip cells become an index and how file names are resolved against it. Slots
 * go through buildIndex into groups, one for a file path together with a folded clip name. From a
 * file name and manual rules, resolve then gives a rule hit, a match, an ambiguity with scored
 * candidates or nothing, while lookup and choose take explicit keys or paths. The later tests take
 * one composition through a chain of edits and compare a rebuild with kept keys, and a patched
 * index, with a fresh build through one text view. Those edits build on one another, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "match/index.h"
#include "match/names.h"

namespace cuebolt::match {
namespace {

// Sets just these four fields. The clip id, live flag and layer name keep their defaults, which
// the record test relies on when it expects those keys to be left out.
Slot s(int layer, int clip, std::string name, std::string path) {
  Slot s;
  s.layer = layer;
  s.clip = clip;
  s.name = std::move(name);
  s.path = std::move(path);
  return s;
}

// Writes a slot as its position, then its path if it has one. A slot that a rule names but the
// index doesn't know therefore reads as a bare "L5·C5", which sets it apart from a known cell.
std::vector<std::string> cells(const std::vector<Slot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.pos() + (s.path.empty() ? "" : " " + s.path));
  return out;
}

using Cands = std::vector<std::pair<std::string, double>>;  // first cell, score

// Reduces a candidate to its first cell and score, keeping the order of the result, so comparing
// two lists checks the ranking too. A candidate without slots would break front().
Cands cands(const Result& r) {
  Cands out;
  for (const auto& g : r.cands) out.emplace_back(g.slots.front().pos(), g.score);
  return out;
}

TEST(Index, GroupsCellsByFileAndFoldedName) {
  auto ix = buildIndex({
      s(2, 1, "INTRO", "D:\\Show\\Intro.mov"),
      s(1, 3, "Intro", "d:/show/intro.MOV"),  // same file, name folds alike: same group
      s(1, 1, "Khác", "D:/Show/Intro.mov"),    // same file under another clip name
      s(1, 2, "", "  "),                       // blank path: not indexed
      s(3, 1, "", "D:/Show/30.1 Đêm.mov"),     // no clip name: named after the file
      s(3, 2, " 30.1 Đêm v2 ", "D:/Show/30.1 Dem v2.mov"),
  });
  // Six cells go in and the blank one is dropped, leaving five slots. The first two share a key,
  // so four groups remain.
  ASSERT_EQ(ix->groups().size(), 4u);
  EXPECT_EQ(ix->numSlots(), 5);
  const Group& intro = ix->groups()[0];
  // The key joins the folded path (slashes unified, lower case) and the folded clip name. Groups
  // stand in the order their first cell was given, and name and path keep that cell's own
  // spelling.
  EXPECT_EQ(intro.key, "d:/show/intro.mov|intro");
  EXPECT_EQ(intro.name, "INTRO");
  EXPECT_EQ(intro.path, "D:\\Show\\Intro.mov");
  EXPECT_EQ(intro.base, "Intro.mov");
  // Within a group the slots are sorted by layer and then clip: L1·C3 precedes L2·C1 although
  // L2·C1 was given first. The group's name and path still come from L2·C1, so they needn't be
  // those of slots.front().
  EXPECT_EQ(cells(intro.slots),
            (std::vector<std::string>{"L1·C3 d:/show/intro.MOV", "L2·C1 D:\\Show\\Intro.mov"}));
  EXPECT_EQ(ix->groups()[1].key, "d:/show/intro.mov|khac");
  EXPECT_EQ(ix->groups()[2].name, "30.1 Đêm");
  EXPECT_EQ(ix->groups()[2].prefixes, std::vector<std::string>{"30.1"});
  // The rest is what remains of the name after its number, folded and without version marks. "30.1
  // Đêm" and "30.1 Đêm v2" both leave "dem", yet they stay two groups because their paths differ,
  // and that makes 30.1 a conflict of 2.
  EXPECT_EQ(ix->groups()[2].rests, std::vector<std::string>{"dem"});
  EXPECT_EQ(ix->groups()[3].name, "30.1 Đêm v2");
  EXPECT_EQ(ix->groups()[3].rests, std::vector<std::string>{"dem"});
  EXPECT_EQ(ix->conflicts(), (std::map<std::string, int>{{"30.1", 2}}));

  // The slot found by position carries the cell's own name, "Intro", not the "INTRO" its group
  // took from another cell.
  auto at = ix->slotAt(1, 3);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->name, "Intro");
  EXPECT_FALSE(ix->slotAt(1, 2));  // the blank cell is not indexed

  // Cells without a usable path still give an index object, one with no groups, rather than null.
  EXPECT_EQ(buildIndex({s(1, 1, "x", "")})->groups().size(), 0u);
}

TEST(Index, LookupFindsByKeyOrByAPathHeldByOneGroup) {
  auto ix = buildIndex({
      s(1, 1, "A", "D:/x/a.mov"),
      s(1, 2, "A bis", "D:/x/a.mov"),
      s(1, 3, "B", "D:/x/b.mov"),
  });
  // A full key picks one group even when its file is also used under another clip name. A bare
  // path can't tell such groups apart, so it finds a group just when a single one holds it.
  ASSERT_NE(lookup(ix.get(), "d:/x/a.mov|a bis"), nullptr);
  EXPECT_EQ(lookup(ix.get(), "d:/x/a.mov|a bis")->name, "A bis");
  EXPECT_EQ(lookup(ix.get(), "D:\\x\\a.mov"), nullptr);  // held by two groups
  // The scheme, the slashes and the letter case are folded away before the path is compared.
  ASSERT_NE(lookup(ix.get(), "file:///D:/X/B.mov"), nullptr);
  EXPECT_EQ(lookup(ix.get(), "file:///D:/X/B.mov")->name, "B");
  EXPECT_EQ(lookup(nullptr, "d:/x/b.mov|b"), nullptr);
}

// Numbers are compared part by part, not as decimals or text: "030.01" equals 30.1 because leading
// zeros don't count, but "30.10" doesn't, since 10 is not 1. For the same reason 7 doesn't match
// "7.1". A key without a number has to equal the whole file name or its stem after folding, and a
// rule with layer or clip 0 matches nothing.
TEST(Rules, MatchByNumberPrefixOrByName) {
  struct Case {
    const char* key;
    int layer, clip;
    const char* file;
    bool want;
  } cases[] = {
      {"7", 1, 1, "7 Intro.mov", true},
      {"7", 1, 1, "D:\\x\\07.mov", true},
      {"7", 1, 1, "7.1 Intro.mov", false},
      {" 30.1 ", 1, 1, "030.01-Outro.mp4", true},
      {"30.1", 1, 1, "30.10 x.mov", false},
      {"Intro.mov", 1, 1, "a/INTRO.MOV", true},             // full name
      {"intro", 1, 1, "Intro.mov", true},                   // stem
      {"Đêm", 1, 1, "dem 05.03.2026 09h07p (2).mov", true},  // stem without stamp
      {"Intro", 1, 1, "Intro2.mov", false},
      {"7", 0, 1, "7 Intro.mov", false},  // no cell
      {"7", 1, 0, "7 Intro.mov", false},
      {"  ", 1, 1, "  ", false},
  };
  for (auto& c : cases) {
    Rule r{c.key, c.layer, c.clip};
    EXPECT_EQ(r.matches(c.file), c.want) << c.key << " / " << c.file;
  }
}

// One call of resolve with all that is expected of it. An empty slots list stands for having no
// index. A null prefix leaves the number unchecked, whereas "" demands that no number was found.
struct ResolveCase {
  const char* what;
  std::vector<Slot> slots;
  const char* file;
  std::vector<Rule> rules;
  const char* kind;
  const char* reason;
  std::vector<std::string> cells;  // slots() of the result
  Cands cands;
  const char* prefix = nullptr;  // checked when set
};

// Rests whose similarity to the rest "abcdefghijklmnopqrst" is exactly 0.8, 0.65,
// 0.55, 0.5 and 0.
constexpr const char* k80 = "abcdefghijklmnopquvwxy";
// Each of these strings has 22 letters, so 21 adjacent pairs, against 19 in the 20-letter rest.
// The scores equal twice the shared pairs over those 40: k80 shares a to q, 16 pairs, giving 32/40
// = 0.8; this one shares a to n, 13 pairs, giving 0.65. Changing the length of a string shifts its
// score.
constexpr const char* k65 = "abcdefghijklmnuvwxyzuv";
// Shares a to l, 11 pairs: 22/40 = 0.55, the lowest score here that is still accepted as a nearest
// name.
constexpr const char* k55 = "abcdefghijkluvwxyzuvwx";
// Shares a to k, 10 pairs: 20/40 = 0.5, which is refused even against a rival at 0.
constexpr const char* k50 = "abcdefghijkuvwxyzuvwxy";
constexpr const char* k00 = "zyxwzyxwzyxwzyxwzyxwzy";

// The clip name and the path made from a rest carry the same number 5, so that number can't decide
// and the similarity of the rests has to. A different rest also gives a different file, which
// keeps the clips in separate groups.
std::string n5(const char* rest) { return std::string("5 ") + rest; }
std::string p5(const char* rest) { return std::string("D:/m/5 ") + rest + ".mov"; }

// The cases follow the order of decision: manual rules, then an equal clip name, then the number,
// and the rest of the name to choose among clips of one number. A number the index doesn't know
// ends the search: "99 Verse.mov" is not matched to "30.2 Verse" by its name.
TEST(Resolve, FollowsRulesNamesNumbersSongsAndSimilarity) {
  // The first two cells hold the same file under the same name, so they form one group, and a
  // match on it returns both cells.
  const std::vector<Slot> show = {
      s(1, 1, "30.1 Intro", "D:/Show/30.1 Intro.mov"),
      s(2, 1, "30.1 Intro", "D:/Show/30.1 Intro.mov"),
      s(1, 2, "30.2 Verse", "D:/Show/30.2 Verse.mov"),
      s(1, 3, "7 Outro", "D:/Show/7 Outro.mov"),
  };
  // The number that leads a folder name marks the song, here 30 and 12. Clip name and number are
  // equal in both cells, so nothing but the folder can decide between them.
  const std::vector<Slot> songs = {
      s(1, 1, "1.1 Opening", "D:/30 Rock/1.1 Opening.mov"),
      s(1, 2, "1.1 Opening", "D:/12 Ballad/1.1 Opening.mov"),
  };
  // Neither folder is song 12, so a file from "12 Ballad" can't be narrowed down. L1·C2 is given
  // first on purpose: the expected L1·C1, L1·C2 shows that equal scores are ordered by cell, not
  // by input. The score 0.2 comes from "opening" (6 pairs) and "intro" (4) sharing just "in":
  // 2/10.
  const std::vector<Slot> otherSongs = {
      s(1, 2, "1.1 Opening", "D:/31 Blues/1.1 Opening.mov"),
      s(1, 1, "1.1 Opening", "D:/30 Rock/1.1 Opening.mov"),
  };
  // In the first case the rule "Intro" doesn't apply, because the stem is "30.1 Intro", and the
  // repeated 30.1 rule yields its cell twice. For nearest names two conditions must hold: a high
  // enough score and a clear lead. 0.8 against 0.55 wins by 0.25, while 0.8 against 0.65, a lead
  // of 0.15, stays ambiguous. With an empty rest there is nothing to compare, so "5 new.mov"
  // scores 0 everywhere and takes no clip.
  ResolveCase cases[] = {
      {"rules win and name cells in rule order, known or not",
       show,
       "30.1 Intro.mov",
       {{"30.1", 5, 5}, {"Intro", 1, 1}, {"30.1 intro", 1, 2}, {"30.1", 5, 5}, {"9", 1, 1}},
       "rule",
       "theo quy tắc thủ công",
       {"L5·C5", "L1·C2 D:/Show/30.2 Verse.mov", "L5·C5"},
       {},
       "30.1"},
      {"rules apply without an index", {}, "7 x.mov", {{"7", 2, 3}}, "rule",
       "theo quy tắc thủ công", {"L2·C3"}, {}},
      {"no slots with a path", {s(1, 1, "7 x", " ")}, "7 x.mov", {}, "none",
       "chưa có danh sách clip", {}, {}, "7"},
      {"same clip name, stamp ignored",
       show,
       "30.1 Intro 05.03.2026 09h07p.mov",
       {},
       "match",
       "trùng tên clip trong Resolume",
       {"L1·C1 D:/Show/30.1 Intro.mov", "L2·C1 D:/Show/30.1 Intro.mov"},
       {},
       "30.1"},
      {"number prefix", show, "30.2 Verse v3 final.mov", {}, "match", "trùng số 30.2",
       {"L1·C2 D:/Show/30.2 Verse.mov"}, {}},
      {"unknown number", show, "99 Verse.mov", {}, "none", "không có clip số 99", {}, {}, "99"},
      {"no number, no name", show, "Nothing.mov", {}, "none",
       "tên không có số đầu và không trùng clip nào", {}, {}, ""},
      {"no number, rest alone", show, "Outro final.mov", {}, "match", "trùng tên",
       {"L1·C3 D:/Show/7 Outro.mov"}, {}, ""},
      {"song folder picks the clip of that song", songs, "12 Ballad/1.1 Intro.mov", {}, "match",
       "trùng số 1.1", {"L1·C2 D:/12 Ballad/1.1 Opening.mov"}, {}},
      {"no clip in the folder's song: both stay candidates",
       otherSongs,
       "12 Ballad/1.1 Intro.mov",
       {},
       "ambiguous",
       "2 file khác nhau cùng số 1.1",
       {},
       {{"L1·C1", 0.2}, {"L1·C2", 0.2}}},
      {"no number in a song folder, only numbered clips of other songs",
       show,
       "12 Ballad/Outro.mov",
       {},
       "none",
       "bài 12 không có clip tên này",
       {},
       {}},
      {"no number in a song folder: a clip of no song is taken",
       {s(1, 1, "30.1 Intro Loop", "D:/30 Rock/x.mov"), s(1, 2, "Intro Loop", "D:/Misc/y.mov")},
       "12 Ballad/Intro Loop final.mov",
       {},
       "match",
       "trùng tên",
       {"L1·C2 D:/Misc/y.mov"},
       {}},
      {"same name in two song folders",
       {s(1, 1, "Intro", "D:/30 Rock/Intro.mov"), s(1, 2, "Intro", "D:/12 Ballad/Intro.mov")},
       "Intro.mov",
       {},
       "ambiguous",
       "cùng tên file ở 2 bài khác nhau",
       {},
       {{"L1·C1", 1}, {"L1·C2", 1}}},
      {"same name in a song folder and in no song folder",
       {s(1, 1, "Intro", "D:/Misc/Intro.mov"), s(1, 2, "Intro", "D:/12 Ballad/Intro.mov")},
       "Intro.mov",
       {},
       "match",
       "trùng tên clip trong Resolume",
       {"L1·C1 D:/Misc/Intro.mov", "L1·C2 D:/12 Ballad/Intro.mov"},
       {}},
      {"same name narrowed by the file's folder",
       {s(1, 1, "Intro", "D:/30 Rock/Intro.mov"), s(1, 2, "Intro", "D:/12 Ballad/Intro.mov")},
       "012 Ballad/Intro.mov",
       {},
       "match",
       "trùng tên clip trong Resolume",
       {"L1·C2 D:/12 Ballad/Intro.mov"},
       {}},
      {"one exact rest among several",
       {s(1, 1, "5 Outro", "D:/a.mov"), s(1, 2, "5 Intro", "D:/b.mov")},
       "5 Intro v2.mov",
       {},
       "match",
       "trùng số 5 + tên",
       {"L1·C2 D:/b.mov"},
       {}},
      {"exact copies of one file",
       {s(1, 1, "5 Outro", "D:/o.mov"), s(1, 2, "5 Intro", "D:/i.mov"),
        s(2, 2, "5 - Intro", "d:\\I.mov")},
       "5 Intro final.mov",
       {},
       "match",
       "trùng số 5 + tên (2 bản copy)",
       {"L1·C2 D:/i.mov", "L2·C2 d:\\I.mov"},
       {}},
      {"exact rests of different files",
       {s(1, 2, "5 Intro", "D:/i.mov"), s(1, 1, "5 - Intro", "D:/j.mov"), s(1, 3, "5 Outro", "D:/o.mov")},
       "5 Intro final.mov",
       {},
       "ambiguous",
       "3 file khác nhau cùng số 5",
       {},
       {{"L1·C1", 1}, {"L1·C2", 1}, {"L1·C3", 0.5}}},
      {"empty rest: an empty-rest clip is exact",
       {s(1, 1, "5 Intro", "D:/i.mov"), s(1, 2, "5", "D:/five.mov")},
       "5 final.mov",
       {},
       "match",
       "trùng số 5 + tên",
       {"L1·C2 D:/five.mov"},
       {}},
      {"empty rest never takes the nearest name",
       {s(1, 2, "5 Outro", "D:/o.mov"), s(1, 1, "5 Intro", "D:/i.mov")},
       "5 new.mov",
       {},
       "ambiguous",
       "2 file khác nhau cùng số 5",
       {},
       {{"L1·C1", 0}, {"L1·C2", 0}}},
      {"nearest name: 0.8 leads 0.55",
       {s(1, 1, n5(k55), p5(k55)), s(1, 2, n5(k80), p5(k80))},
       "5 abcdefghijklmnopqrst.mov",
       {},
       "match",
       "trùng số 5, tên gần nhất (80%)",
       {"L1·C2 " + p5(k80)},
       {}},
      {"nearest name at the threshold: 0.55 leads 0",
       {s(1, 1, n5(k00), p5(k00)), s(1, 2, n5(k55), p5(k55))},
       "5 abcdefghijklmnopqrst.mov",
       {},
       "match",
       "trùng số 5, tên gần nhất (55%)",
       {"L1·C2 " + p5(k55)},
       {}},
      {"0.8 does not lead 0.65 by enough",
       {s(1, 1, n5(k80), p5(k80)), s(1, 2, n5(k65), p5(k65))},
       "5 abcdefghijklmnopqrst.mov",
       {},
       "ambiguous",
       "2 file khác nhau cùng số 5",
       {},
       {{"L1·C1", 0.8}, {"L1·C2", 0.65}}},
      {"0.5 is too far",
       {s(1, 1, n5(k00), p5(k00)), s(1, 2, n5(k50), p5(k50))},
       "5 abcdefghijklmnopqrst.mov",
       {},
       "ambiguous",
       "2 file khác nhau cùng số 5",
       {},
       {{"L1·C2", 0.5}, {"L1·C1", 0}}},
      {"equal scores come in the order of their first cells",
       {s(3, 1, "5 Aa", "D:/1.mov"), s(1, 2, "5 Bb", "D:/2.mov"), s(4, 4, "5 Cc", "D:/3.mov"),
        s(1, 1, "5 Cc", "D:/3.mov")},
       "5 Zz.mov",
       {},
       "ambiguous",
       "3 file khác nhau cùng số 5",
       {},
       {{"L1·C1", 0}, {"L1·C2", 0}, {"L3·C1", 0}}},
      {"no number: exact copies of one file",
       {s(1, 1, "Intro", "D:/i.mov"), s(1, 2, "Intro (2)", "D:/i.mov")},
       "Intro final.mov",
       {},
       "match",
       "trùng tên (2 bản copy)",
       {"L1·C1 D:/i.mov", "L1·C2 D:/i.mov"},
       {},
       ""},
      {"no number: different files",
       {s(1, 2, "Intro", "D:/i.mov"), s(1, 1, "Intro (2)", "D:/j.mov")},
       "Intro final.mov",
       {},
       "ambiguous",
       "2 file khác nhau cùng tên",
       {},
       {{"L1·C1", 1}, {"L1·C2", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without slots passes a null index, while the case with one blank cell passes a real
    // index that holds nothing. Both paths through resolve are covered this way.
    auto ix = c.slots.empty() ? nullptr : buildIndex(c.slots);
    Result r = resolve(ix.get(), c.file, c.rules);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.reason, c.reason);
    // Cells and candidates are both checked in every case, so a decided result must carry no
    // candidates and an ambiguous one no cells.
    EXPECT_EQ(cells(r.slots()), c.cells);
    // Scores are compared as exact doubles, without a tolerance, so a change in how they are
    // computed can fail here through rounding alone.
    EXPECT_EQ(cands(r), c.cands);
    if (c.prefix) {
      EXPECT_EQ(r.prefix, c.prefix);
    }
  }
}

// The rule for 8 doesn't match 30.1, so the lack of an index decides the outcome. The number is
// still read from the file name and reported.
TEST(Resolve, NoIndexGivesNone) {
  Result r = resolve(nullptr, "30.1 Intro.mov", {{"8", 1, 1}});
  EXPECT_EQ(r.kind, "none");
  EXPECT_EQ(r.reason, "chưa có danh sách clip");
  EXPECT_EQ(r.prefix, "30.1");
  EXPECT_TRUE(r.slots().empty());
}

TEST(Choose, TakesKeysOrOneKeyOrPath) {
  auto ix = buildIndex({
      s(1, 1, "30.1 Intro", "D:/x/a.mov"),
      s(1, 2, "Other", "D:/x/a.mov"),
      s(1, 3, "Solo", "D:/x/b.mov"),
  });
  // After "keys:" comes one key to a line. The unknown middle key is skipped and not counted,
  // hence "2 clip" in the reason.
  auto r = choose(ix.get(), "keys:d:/x/a.mov|other\nnothing|here\nd:/x/b.mov|solo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "match");
  EXPECT_EQ(r->reason, "đã chọn tay 2 clip");
  EXPECT_EQ(cells(r->slots()), (std::vector<std::string>{"L1·C2 D:/x/a.mov", "L1·C3 D:/x/b.mov"}));

  // When no listed key is found the choice is empty rather than a match without cells. The second
  // line would name a known group but for its leading space.
  EXPECT_FALSE(choose(ix.get(), "keys:nothing\n d:/x/b.mov|solo"));  // lines are not trimmed
  EXPECT_FALSE(choose(ix.get(), "D:/x/a.mov"));  // a path held by two groups

  // A single choice, unlike a list, has its own reason text; the number reported is that of the
  // chosen clip, "30.1 Intro".
  r = choose(ix.get(), "d:/x/a.mov|30.1 intro");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "đã chọn tay");
  EXPECT_EQ(r->prefix, "30.1");
  EXPECT_EQ(cells(r->slots()), std::vector<std::string>{"L1·C1 D:/x/a.mov"});

  r = choose(ix.get(), "file:///D:/X/B.MOV");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prefix, "");
  EXPECT_EQ(r->groups.at(0).name, "Solo");

  EXPECT_FALSE(choose(nullptr, "D:/x/b.mov"));
}

TEST(Index, RecordsWriteTheirKeysInOrderWithOmissions) {
  Slot bare = s(2, 3, "", "p");
  // An empty name is still written, while clip id, live flag and layer name are left out at their
  // defaults. The comparison is with the exact text, so the order of the keys counts as well.
  EXPECT_EQ(dumpJSON(toOJson(bare)), R"({"layer":2,"clip":3,"name":"","path":"p"})");
  Slot full = s(1, 2, "Intro", "D:/a.mov");
  full.clipId = 1712345678901;
  full.live = true;
  full.layerName = "Nền";
  std::string text = dumpJSON(toOJson(full));
  EXPECT_EQ(text,
            R"({"layer":1,"clip":2,"clipId":1712345678901,"name":"Intro","path":"D:/a.mov","live":true,"layerName":"Nền"})");
  // Reading the text back and writing it again must give the same text, which covers the optional
  // fields without comparing them one by one.
  Slot back;
  fromJSON(parseJSON(text), back);
  EXPECT_EQ(dumpJSON(toOJson(back)), text);
  EXPECT_EQ(full.pos(), "L1\u00b7C2");

  auto ix = buildIndex({s(1, 1, "Intro", "D:/a.mov")});
  // A group without a number writes prefixes as null, not as an empty list. Its rests don't appear
  // in the record, and a score of 0 is omitted.
  EXPECT_EQ(dumpJSON(toOJson(ix->groups()[0])),
            R"({"key":"d:/a.mov|intro","name":"Intro","path":"D:/a.mov","base":"a.mov","prefixes":null,"slots":[{"layer":1,"clip":1,"name":"Intro","path":"D:/a.mov"}]})");
  // The groups of the index are read-only, so the score is set on a copy. The closing brace in the
  // searched text also pins score as the last key.
  Group g = ix->groups()[0];
  g.score = 0.5;
  EXPECT_NE(dumpJSON(toOJson(g)).find(R"("score":0.5})"), std::string::npos);
}

}  // namespace
}  // namespace cuebolt::match

namespace cuebolt::match {
namespace {

// Everything a reader can see of an index: its groups with every field, the
// path keys, the conflicts, and how names resolve and keys look up against it.
std::string view(const Index& ix) {
  std::string out;
  for (size_t i = 0; i < ix.groups().size(); ++i) {
    const Group& g = ix.groups()[i];
    // The record leaves out the rests, so they are appended by hand. Path keys are read by the
    // group's position, which requires pathKeys() to stay parallel to groups(); a patch that moved
    // one without the other would show up here.
    out += dumpJSON(toOJson(g)) + " rests=" + join(g.rests, ",") + " pk=" + ix.pathKeys()[i] + "\n";
  }
  for (const auto& [p, n] : ix.conflicts()) out += "conflict " + p + "=" + std::to_string(n) + "\n";
  out += "slots=" + std::to_string(ix.numSlots()) + "\n";
  // These names take different routes through resolve: equal names, a number shared by several
  // clips, a song folder and a bare rest. Since the reason and the candidate keys are included, a
  // difference inside the lookup tables shows even where the groups look alike.
  for (const char* name : {"30.1 Đêm.mov", "30.1 Dem v3.mov", "Intro.mov", "31/Outro.mov", "Outro.mov", "7.2 x.mov"}) {
    Result r = resolve(&ix, name, {});
    out += std::string(name) + " -> " + r.kind + " " + r.reason + ":";
    for (const auto& c : r.slots()) out += " " + c.pos();
    for (const auto& c : r.cands) out += " ?" + c.key;
    out += "\n";
  }
  // Bare paths stand beside a full key because a path's answer depends on how many groups hold it,
  // which changes as the steps split and join groups.
  for (const char* key : {"d:/show/intro.mov", "d:/show/intro.mov|intro", "d:/31/outro.mov"}) {
    const Group* g = lookup(&ix, key);
    out += std::string(key) + " => " + (g ? g->key : "-") + "\n";
  }
  return out;
}

// A composition and the changes it goes through, one after the other.
const std::vector<Slot> kShowCells{
    s(1, 1, "Intro", "D:/Show/Intro.mov"),      s(1, 2, "30.1 Đêm", "D:/Show/30.1 Đêm.mov"),
    s(1, 3, "30.1 Đêm v2", "D:/Show/30.1 Dem v2.mov"), s(2, 1, "INTRO", "d:/show/intro.MOV"),
    s(2, 2, "", "D:/31/Outro.mov"),             s(2, 3, "Outro", "D:/Show/Outro.mov"),
    s(3, 1, "", "  "),                          s(3, 2, "7.2 x", "D:/Show/7.2 x.mov"),
};
using Step = std::pair<const char*, std::function<void(std::vector<Slot>&)>>;
// The steps address cells by their place in the list, not by layer and clip, and run on what the
// previous step left. Erasing place 2 shifts the later cells down: afterwards v[5] is the blank
// cell L3·C1, which before the erasure was v[6]. Inserting or moving a step can therefore change
// what the following ones do.
const std::vector<Step> kShowSteps{
    {"unchanged", [](auto&) {}},
    {"new file in a cell", [](auto& v) { v[1].path = "D:/Show/30.1 Đêm A.mov"; }},
    {"first cell of a group leaves it", [](auto& v) { v[0].path = "D:/Show/Other.mov"; }},
    {"renamed clip", [](auto& v) { v[5].name = "31.1 Outro"; }},
    {"every cell of a group takes one new file",
     [](auto& v) {
       // An earlier step gave L1·C1 another file, so this brings the two cells back together: same
       // path and names that fold alike make one group again.
       v[0].path = v[3].path = "D:/Show/Intro B.mov";
       // Alters just the letter case, so the key stays the same while the spelling of the name
       // changes.
       v[3].name = "Intro";
     }},
    {"cell cleared", [](auto& v) { v.erase(v.begin() + 2); }},
    {"cell filled at the end", [](auto& v) { v.push_back(s(4, 1, "Intro", "D:/Show/Intro.mov")); }},
    {"blank path filled", [](auto& v) { v[5].path = "D:/Show/30.1 Dem v3.mov"; }},
    {"path emptied", [](auto& v) { v[0].path = ""; }},
    {"same file back", [](auto& v) { v[0].path = "D:/Show/Intro.mov"; }},
    {"on air", [](auto& v) { v[3].live = true; }},
    {"two cells swap files", [](auto& v) { std::swap(v[0].path, v[3].path); std::swap(v[0].name, v[3].name); }},
    {"a later cell takes the first group's file", [](auto& v) { v[6].path = v[0].path; v[0].path = "D:/New.mov"; }},
    {"all gone", [](auto& v) { v.clear(); }},
    {"all back", [](auto& v) { v = kShowCells; }},
};

// A composition followed through its changes: every build with the keys kept from
// the build before reads the same as a build from nothing.
TEST(Index, BuildWithKeptKeysReadsLikeAFreshBuild) {
  // One cache serves the whole chain, primed by a first build, so keys left over from an earlier
  // step would show as a difference from the fresh build. The size expected at the end, 8, is the
  // number of cells in kShowCells, the blank one included, and holds because the last step
  // restores that list.
  KeyCache cache;
  buildIndex(kShowCells, &cache);
  std::vector<Slot> now = kShowCells;
  for (const auto& [what, change] : kShowSteps) {
    change(now);
    EXPECT_EQ(view(*buildIndex(now, &cache)), view(*buildIndex(now))) << what;
  }
  // Only the cells of the last build stay cached.
  EXPECT_EQ(cache.size(), 8u);
}

// The cells whose content differs between two lists of cells.
std::vector<std::pair<int, int>> changedCells(const std::vector<Slot>& a, const std::vector<Slot>& b) {
  // Texts are appended under a position, so two slots in the same cell count together rather than
  // the later one hiding the earlier. A change in list order alone, with the cells at distinct
  // positions, is not reported.
  std::map<std::pair<int, int>, std::string> was, is;
  for (const auto& c : a) was[{c.layer, c.clip}] += dumpJSON(toOJson(c));
  for (const auto& c : b) is[{c.layer, c.clip}] += dumpJSON(toOJson(c));
  std::vector<std::pair<int, int>> out;
  // Catches cells that were removed or altered. The count check comes first so that operator[]
  // doesn't insert an empty entry for a removed cell.
  for (const auto& [cell, text] : was)
    if (!is.count(cell) || is[cell] != text) out.push_back(cell);
  // Cells present just in the new list were not reached by the loop above.
  for (const auto& [cell, text] : is)
    if (!was.count(cell)) out.push_back(cell);
  return out;
}

// The same changes patched into the index, once with the index held by nobody else
// (patched in place) and once while a reader still holds the old one (which must
// not change under it).
TEST(Index, PatchedIndexReadsLikeAFreshBuild) {
  for (bool shared : {false, true}) {
    std::shared_ptr<const Index> ix = buildIndex(kShowCells);
    std::vector<Slot> was = kShowCells;
    for (const auto& [what, change] : kShowSteps) {
      std::vector<Slot> now = was;
      change(now);
      // A second owner of the same index. Its presence alone must make patchIndex work on a copy
      // and point ix at that; without it the object is changed where it stands.
      std::shared_ptr<const Index> reader = shared ? ix : nullptr;
      std::string before = reader ? view(*reader) : "";
      // The bare address tells a patch in place from a copy. In the shared round the reader keeps
      // the old index alive, so the new one can't be given the same address by chance.
      const Index* at = ix.get();
      // An assertion rather than an expectation, because the next step patches the result of this
      // one. The step "unchanged" passes an empty list of changes, which has to succeed too.
      ASSERT_TRUE(patchIndex(ix, now, changedCells(was, now))) << what;
      EXPECT_EQ(view(*ix), view(*buildIndex(now))) << what << (shared ? " (shared)" : "");
      if (reader) {
        EXPECT_NE(ix.get(), at) << what;
        EXPECT_EQ(view(*reader), before) << what;
      } else {
        EXPECT_EQ(ix.get(), at) << what;
      }
      // The patched index now describes these cells, so they become the base for the next
      // difference; patchIndex refuses a list that doesn't fit its index.
      was = std::move(now);
    }
  }
}

// The candidates of a result read the groups of the index they came from, whatever
// becomes of that index after the resolution: patched for changed cells, or let go.
TEST(Resolve, CandidatesOutliveChangesOfTheirIndex) {
  // Two different files whose names fold to the same rest, so the file name below stays ambiguous
  // and yields two candidates to hold on to.
  const std::vector<Slot> was{s(1, 2, "Intro", "D:/i.mov"), s(1, 1, "Intro (2)", "D:/j.mov")};
  std::shared_ptr<const Index> ix = buildIndex(was);
  // Spells out the fields of the candidates as text, so the later comparisons read through their
  // contents again instead of comparing addresses.
  auto listed = [](const Result& r) {
    std::string out;
    for (const auto& c : r.cands)
      out += c.key + " " + c.name + " " + c.path + " " + c.base + " " + join(cells(c.slots), ",") + " " +
             std::to_string(c.score) + "\n";
    return out;
  };
  Result r = resolve(ix.get(), "Intro final.mov", {});
  ASSERT_EQ(r.kind, "ambiguous");
  const std::string before = listed(r);
  ASSERT_EQ(r.cands.size(), 2u);

  std::vector<Slot> now = was;
  now[0].path = "D:/k.mov";
  now[1].name = "Outro";
  // Both groups behind the candidates change here, one by its file and one by its name. The result
  // must still read as it did when it was resolved.
  ASSERT_TRUE(patchIndex(ix, now, {{1, 1}, {1, 2}}));
  EXPECT_EQ(listed(r), before);

  // The copy has to stand by itself: the first result is cleared and the index released before its
  // candidates are read again.
  Result kept = r;
  r = Result{};
  ix.reset();
  EXPECT_EQ(listed(kept), before);
}

// Cells that are not those of the index plus the listed changes are refused, and
// the index stays as it was.
TEST(Index, PatchRefusesCellsItWasNotMadeOf) {
  std::shared_ptr<const Index> ix = buildIndex(kShowCells);
  const std::string before = view(*ix);
  // One list has a cell too many, at a position already taken, and the other lacks the first cell.
  // Both come with an empty list of changes, so neither can be explained by what the index holds.
  std::vector<Slot> twice = kShowCells;
  twice.push_back(kShowCells[0]);
  std::vector<Slot> missing(kShowCells.begin() + 1, kShowCells.end());
  for (const auto* cells : {&twice, &missing}) {
    const Index* at = ix.get();
    EXPECT_FALSE(patchIndex(ix, *cells, {}));
    // A refusal must neither swap the index for another object nor leave it half patched, so both
    // its address and its full view are checked. The second list is then tried on the same index.
    EXPECT_EQ(ix.get(), at);
    EXPECT_EQ(view(*ix), before);
  }
}

}  // namespace
}  // namespace cuebolt::match
