/*
 * Checks how a clip's file is replaced or cleared and how its settings are written back, by
 * driving a real Client against a fake Resolume on the local machine. A Rig joins the fake, a
 * client with short waits and a recorder of log lines. The tests make a call, then read the fake's
 * cells for the outcome and its request log for the route taken. Faults are set on the fake before
 * a call, or from the log hook in the middle of one. The request log grows through a test, so it
 * is cleared where a later count must cover one call alone.
 */
#include "resolume/replace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "fakes/fake_resolume.h"
#include "resolume/client.h"
#include "resolume/clip.h"
#include "resolume/restore.h"

namespace cuebolt::resolume {
namespace {

using fakes::FakeResolume;

// Once unescaped, this equals the path of cell 1 in show(). Its stem, "30.1 Intro", is also that
// cell's clip name, and this match is what lets a replacement rename the clip.
const std::string kOld = "C:\\Media\\30.1 Intro.mov";
const std::string kNew = "C:\\Media\\30.1 Intro v2.mov";
const std::string kStamp = "05.03.2026 09h07p";

// One layer whose four cells cover the cases a replacement meets: cell 1 has a file and changed
// settings, cell 2 a plain file and the selection, cell 3 is empty, and cell 4 holds a source
// without a file. Tests address cells by these positions. The two Blur effects in cell 1 have
// unlike amounts, so a mix-up in their order shows.
Json show() {
  return Json::parse(R"({
    "effectTemplates": {"Blur": {"Amount": 0.5}, "Glow": {"Radius": 1.0}},
    "layers": [{"name": "Songs", "clips": [
      {"path": "C:\\Media\\30.1 Intro.mov", "name": "30.1 Intro", "audio": true,
       "params": {"video/opacity": 0.5, "transport/controls/speed": 2.0, "transporttype": "Denon DJ",
                  "dashboard/Link 1": 0.7, "video/mixer/Blend Mode": "Add", "colorid": "Red"},
       "effects": {"video": [{"name": "Blur", "params": {"Amount": 0.3}},
                             {"name": "Blur", "params": {"Amount": 0.6}}]}},
      {"path": "C:\\Media\\b.mov", "name": "B", "selected": true},
      {},
      {"source": "Camera 1"}]}]})");
}

// Members are initialised in the order declared, so fake must stay above c: the client's
// constructor takes the port that fake.start() returns. The functions made by opts() capture this,
// so the options must not be used once the rig is gone.
struct Rig {
  FakeResolume fake;
  Client c;
  std::vector<std::string> logs;
  std::function<void(const std::string&)> onLog;
  explicit Rig(const Json& fixture = show()) : fake(fixture), c("127.0.0.1", fake.start()) {
    // Some tests let a wait run out, such as 16 reads for each address, and would be slow with
    // longer steps.
    c.polling = Polling{1ms, 1ms};
  }
  ReplaceOptions opts() {
    ReplaceOptions o;
    o.restoreSettings = true;
    o.keepSelection = true;
    o.keepClipName = true;
    o.stamp = kStamp;
    // The line is stored before onLog runs, and the hook is called while the replacement is still
    // under way, so a test can change the fake at the moment a given message appears.
    o.logFunc = [this](const std::string& s) {
      logs.push_back(s);
      if (onLog) onLog(s);
    };
    // Looks a clip id up in columns 1 to 4 of layer 1, which is all of show(); the flag is false
    // when no cell matches. The loop's c hides the client of the same name.
    o.locateClip = [this](int64_t id) -> std::tuple<int, int, bool> {
      for (int c = 1; c <= 4; ++c)
        if (fake.clipID(1, c) == id) return {1, c, true};
      return {0, 0, false};
    };
    return o;
  }
  ReplaceResult replace(int clip, const std::string& file, const std::string& expect, const ReplaceOptions& o) {
    return c.replace(Context::background(), 1, clip, file, expect, o);
  }
  // Follows the keys down the cell's JSON and gives null when a step is missing, so an absent
  // parameter fails the comparison. A node that is found must have a "value" key. p points into
  // the local cl, so the result has to be returned by value.
  Json value(int clip, std::initializer_list<const char*> keys) {
    Json cl = fake.clip(1, clip);
    const Json* p = child(cl, keys);
    return p ? (*p)["value"] : Json();
  }
  // Effects without the parameter are skipped and the others keep their order, so the length
  // matters as well: {0.3, 0.6} means exactly two effects with an Amount, the 0.3 one first.
  std::vector<double> params(int clip, const char* name = "Amount") {
    std::vector<double> out;
    for (const auto& e : effectsOf(fake.clip(1, clip), "video"))
      if (e["params"].contains(name)) out.push_back(e["params"][name]["value"].get<double>());
    return out;
  }
};

// The kind of each request, repeats merged: the shape of what was sent.
std::vector<std::string> phases(const std::vector<fakes::LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) {
    std::string k;
    // The order of these checks matters: the selected-clip address is also read with GET, and
    // writes by id are also PUT requests, so the narrow cases must come before the general ones.
    if (r.path == "/composition/clips/selected")
      k = "selected";
    else if (r.method == "GET")
      k = "read";
    else if (r.path.find("/parameter/by-id/") == 0)
      k = "param";
    else if (endsWith(r.path, "/open"))
      k = "open";
    else if (endsWith(r.path, "/add"))
      k = "add";
    else if (endsWith(r.path, "/select"))
      k = "select";
    else if (r.method == "PUT")
      k = "putclip";
    else
      k = r.method + " " + r.path;
    // Only neighbours are merged. Three param writes in a row give one "param", but a read between
    // two of them gives "param", "read", "param".
    if (out.empty() || out.back() != k) out.push_back(k);
  }
  return out;
}

size_t countOf(const std::vector<fakes::LoggedRequest>& log,
               const std::function<bool(const fakes::LoggedRequest&)>& f) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), f));
}

// These are the settings of cell 1 in show(), so this fits only a cell that should have received
// that clip's settings. A test that changes the fixture's effects has to check its own values.
void expectRestored(Rig& r, int clip) {
  EXPECT_EQ(r.value(clip, {"video", "opacity"}), 0.5);
  EXPECT_EQ(r.value(clip, {"transport", "controls", "speed"}), 2.0);
  EXPECT_EQ(r.value(clip, {"transporttype"}), "Denon DJ");
  EXPECT_EQ(r.value(clip, {"dashboard", "Link 1"}), 0.7);
  EXPECT_EQ(r.value(clip, {"video", "mixer", "Blend Mode"}), "Add");
  EXPECT_EQ(r.value(clip, {"colorid"}), "Red");
  EXPECT_EQ(r.params(clip), (std::vector<double>{0.3, 0.6}));
}

TEST(Replace, OpensRestoresNamesAndReselects) {
  Rig r;
  auto res = r.replace(1, kNew, kOld, r.opts());
  ASSERT_FALSE(res.err) << errorText(res.err);
  ASSERT_TRUE(res.report);
  const auto& rep = *res.report;
  EXPECT_EQ(rep.oldPath, kOld);
  EXPECT_EQ(rep.oldName, "30.1 Intro");
  EXPECT_EQ(rep.uriForm, "encoded");
  EXPECT_FALSE(rep.wasEmpty);
  // The seven are opacity, speed, Link 1, Blend Mode, colorid and the two Blur amounts, 0.3 and
  // 0.6.
  EXPECT_EQ(rep.restored, 8);  // the transport type, then seven differences
  EXPECT_TRUE(rep.warnings.empty());
  // The old name equals the old file's stem, so it does not count as typed by hand: the new stem
  // and the stamp take its place.
  EXPECT_EQ(rep.newName, "30.1 Intro v2 " + kStamp);

  EXPECT_EQ(clipPath(r.fake.clip(1, 1)), kNew);
  expectRestored(r, 1);
  EXPECT_EQ(clipName(r.fake.clip(1, 1)), "30.1 Intro v2 " + kStamp);
  // Cell 2 held the selection before the call, and the closing "select" request gives it back.
  EXPECT_TRUE(clipSelected(r.fake.clip(1, 2)));
  EXPECT_FALSE(clipSelected(r.fake.clip(1, 1)));

  auto log = r.fake.requests();
  // The three "param" phases are the transport type, the remaining differences and the name. The
  // effects are added between the first two, since their amounts can be written only once the
  // effects exist.
  EXPECT_EQ(phases(log), (std::vector<std::string>{"read", "selected", "open", "read", "param", "read", "add", "read",
                                                   "param", "read", "param", "read", "select"}));
  EXPECT_EQ(countOf(log, [](auto& q) { return endsWith(q.path, "/add"); }), 2u);
  // Index 2 is the open because exactly one read of the cell and one of the selection come before
  // it. Backslashes become slashes and each space becomes %20.
  EXPECT_EQ(log[2].body, "file:///C:/Media/30.1%20Intro%20v2.mov");
  EXPECT_EQ(r.logs, (std::vector<std::string>{"L1 C1: thêm lại effect hình Blur", "L1 C1: thêm lại effect hình Blur"}));
  // The comparison is on text, so it also fixes the order of the keys and shows that an empty
  // warnings list is left out.
  EXPECT_EQ(dumpJSON(toOJson(rep)),
            R"({"oldPath":"C:\\Media\\30.1 Intro.mov","oldName":"30.1 Intro",)"
            R"("newPath":"C:\\Media\\30.1 Intro v2.mov","newName":"30.1 Intro v2 05.03.2026 09h07p",)"
            R"("wasEmpty":false,"restored":8,"uriForm":"encoded"})");
}

TEST(Replace, WritesByIdFallBackToNestedClipWrites) {
  Rig r;
  r.fake.setByIdStatus(404);
  auto res = r.replace(1, kNew, kOld, r.opts());
  ASSERT_FALSE(res.err) << errorText(res.err);
  // The count is the same as when writes by id work: a setting counts once, whichever route
  // carried it.
  EXPECT_EQ(res.report->restored, 8);
  expectRestored(r, 1);
  EXPECT_EQ(clipName(r.fake.clip(1, 1)), "30.1 Intro v2 " + kStamp);
  auto log = r.fake.requests();
  // By id: the transport type, the first difference (404 stops the rest), the name.
  EXPECT_EQ(countOf(log, [](auto& q) { return q.method == "PUT" && q.path.find("/parameter/") == 0; }), 3u);
  // Nested: the transport type, the clip's differences in one, the effects list, the name.
  EXPECT_EQ(countOf(log, [](auto& q) { return q.method == "PUT" && q.path == "/composition/layers/1/clips/1"; }), 4u);
}

TEST(Replace, TheEffectsFallbackKeepsValuesAlreadyRestoredById) {
  Json fixture = show();
  // The second effect now differs in kind and not just in amount, so a write to Radius can fail
  // while the one to Amount goes through.
  fixture["layers"][0]["clips"][0]["effects"]["video"] =
      Json::parse(R"([{"name": "Blur", "params": {"Amount": 0.3}}, {"name": "Glow", "params": {"Radius": 4.0}}])");
  Rig r(fixture);
  // One effect parameter is refused by id with a server error: only it falls back.
  r.fake.failByIdWrites("Radius", 500);
  auto res = r.replace(1, kNew, kOld, r.opts());
  ASSERT_FALSE(res.err) << errorText(res.err);
  // The fallback sends the effects as a list, so that list must carry the 0.3 already written by
  // id; a list built from earlier values would undo it.
  EXPECT_EQ(r.params(1, "Amount"), (std::vector<double>{0.3}));
  EXPECT_EQ(r.params(1, "Radius"), (std::vector<double>{4.0}));
  EXPECT_EQ(r.value(1, {"video", "opacity"}), 0.5);
  auto log = r.fake.requests();
  EXPECT_EQ(countOf(log, [](auto& q) { return q.method == "PUT" && q.body.find("effects") != std::string::npos; }), 1u);
}

TEST(Replace, UsesThePlainAddressWhenTheEncodedOneIsRefused) {
  Rig r;
  r.fake.refuseEncodedURIs(true);
  auto o = r.opts();
  o.restoreSettings = false;
  // The empty expectation lets the call replace whatever file the cell holds. The encoded address
  // gets a 400, which is logged, and then the plain one is tried.
  auto res = r.replace(2, "C:\\Media\\b 2.mov", "", o);
  ASSERT_FALSE(res.err) << errorText(res.err);
  EXPECT_EQ(res.report->uriForm, "plain");
  EXPECT_EQ(clipPath(r.fake.clip(1, 2)), "C:\\Media\\b 2.mov");
  ASSERT_EQ(r.logs.size(), 1u);
  // rfind with position 0 matches only at the start of the line, so the text after the request's
  // path is left open.
  EXPECT_EQ(r.logs[0].rfind("open (encoded) L1 C2 lỗi: Resolume trả 400 cho POST /composition/layers/1/clips/2/open", 0),
            0u)
      << r.logs[0];
}

TEST(Replace, PutsTheOldFileBackWhenTheNewOneCannotBeOpened) {
  Rig r;
  r.fake.cannotOpen(kNew);
  auto res = r.replace(1, kNew, kOld, r.opts());
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errorIs(res.err, ErrCannotOpen));
  EXPECT_EQ(errorText(res.err), ErrCannotOpen.name);
  // A failed replacement still returns a report next to the error.
  ASSERT_TRUE(res.report);
  EXPECT_EQ(clipPath(r.fake.clip(1, 1)), kOld);
  expectRestored(r, 1);
  // The old name comes back as it was, without a stamp, unlike after a replacement that succeeds.
  EXPECT_EQ(clipName(r.fake.clip(1, 1)), "30.1 Intro");
  EXPECT_EQ(r.logs.front(), "L1 C1: Resolume không mở được 30.1 Intro v2.mov — trả lại file cũ");

  // A cell that was empty is cleared again.
  auto empty = r.replace(3, kNew, "", r.opts());
  EXPECT_TRUE(errorIs(empty.err, ErrCannotOpen));
  EXPECT_TRUE(empty.report->wasEmpty);
  EXPECT_TRUE(isEmptyClip(r.fake.clip(1, 3)));

  // When the old file does not come back either, the error says so.
  r.onLog = [&](const std::string& s) {
    // The message is logged after the new file has failed and before the old one is opened again.
    // Ignoring opens from here on therefore makes only the way back fail.
    if (s.find("không mở được") != std::string::npos) r.fake.ignoreOpens(true);
  };
  auto failed = r.replace(1, kNew, kOld, r.opts());
  EXPECT_TRUE(errorIs(failed.err, ErrCannotOpen));
  // The second failure is added in brackets, while errorIs above still finds the first cause, so
  // callers can go on testing for ErrCannotOpen.
  EXPECT_EQ(errorText(failed.err), std::string(ErrCannotOpen.name) + " (trả lại lỗi: " + ErrNotTaken.name + ")");
}

TEST(Replace, NotTakenAfterSixteenReadsForEachAddress) {
  Rig r;
  r.fake.ignoreOpens(true);
  auto o = r.opts();
  // Without this the read of the selected clip would add a GET to the count below.
  o.keepSelection = false;
  auto res = r.replace(2, kNew, "", o);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errorIs(res.err, ErrNotTaken));
  EXPECT_EQ(errorText(res.err), ErrNotTaken.name);
  EXPECT_FALSE(transient(res.err));
  auto log = r.fake.requests();
  // One read checks the cell, then 16 follow the encoded address and 16 the plain one: 33 in all.
  // No PUT may follow, because settings must not be written onto a clip that is still the old one.
  EXPECT_EQ(countOf(log, [](auto& q) { return q.method == "GET"; }), 1u + 2 * 16);
  EXPECT_EQ(countOf(log, [](auto& q) { return q.method == "PUT"; }), 0u);
}

TEST(Replace, RefusesCellsThatChangedOrHoldASource) {
  Rig r;
  struct Case {
    int clip;
    std::string expect;
    // Cell 3 is empty, so expecting a file there counts as a changed clip and not as a free cell.
    const ErrorId* err;
  } cases[] = {{1, "C:\\Media\\other.mov", &ErrClipChanged},
               {4, "", &ErrSource},
               {3, "C:\\Media\\x.mov", &ErrClipChanged}};
  for (const auto& cs : cases) {
    r.fake.clearLog();
    auto res = r.replace(cs.clip, kNew, cs.expect, r.opts());
    EXPECT_TRUE(errorIs(res.err, *cs.err)) << cs.clip << ": " << errorText(res.err);
    EXPECT_EQ(r.fake.requests().size(), 1u) << cs.clip;  // the read, nothing written
  }
  // No expectation on a cell that holds another file: the replacement goes ahead.
  auto ok = r.replace(2, kNew, "", r.opts());
  EXPECT_FALSE(ok.err) << errorText(ok.err);
  // An empty cell takes the file.
  auto empty = r.replace(3, "C:\\Media\\n.mov", "", r.opts());
  ASSERT_FALSE(empty.err) << errorText(empty.err);
  EXPECT_TRUE(empty.report->wasEmpty);
  EXPECT_EQ(clipPath(r.fake.clip(1, 3)), "C:\\Media\\n.mov");
}

TEST(Replace, AFileAlreadyInTheCellAndRetries) {
  Rig r;
  // The path differs from the cell's only in letter case and slashes and counts as the same file,
  // so the call ends after one read, with the name untouched and no address form reported.
  auto same = r.replace(2, "c:/media/B.MOV", "", r.opts());
  ASSERT_FALSE(same.err);
  EXPECT_EQ(same.report->newName, "B");
  EXPECT_EQ(same.report->uriForm, "");
  EXPECT_EQ(r.fake.requests().size(), 1u);

  // A retry whose first attempt got the file in: settings come from the true old clip.
  auto o = r.opts();
  // With prev set, finding the file already in place no longer ends the call: settings, old path
  // and old name come from prev, and the cell is not opened again. Cell 1 serves as prev here
  // because its settings differ from those of cell 2.
  o.prev = r.fake.clip(1, 1);
  r.fake.clearLog();
  auto retry = r.replace(2, "C:\\Media\\b.mov", "", o);
  ASSERT_FALSE(retry.err) << errorText(retry.err);
  EXPECT_EQ(retry.report->uriForm, "retry");
  EXPECT_EQ(retry.report->oldPath, kOld);
  EXPECT_EQ(retry.report->oldName, "30.1 Intro");
  EXPECT_EQ(r.value(2, {"video", "opacity"}), 0.5);
  EXPECT_EQ(clipName(r.fake.clip(1, 2)), "b " + kStamp);
  EXPECT_EQ(countOf(r.fake.requests(), [](auto& q) { return endsWith(q.path, "/open"); }), 0u);
}

TEST(Replace, KeepSelectionLeavesAReplacedSelectedCellAlone) {
  Rig r;
  // Cell 2 is itself the selected one, so there is no other selection to put back and neither the
  // query nor the select is sent.
  auto res = r.replace(2, kNew, "", r.opts());
  ASSERT_FALSE(res.err);
  auto log = r.fake.requests();
  EXPECT_EQ(countOf(log, [](auto& q) { return q.path == "/composition/clips/selected" || endsWith(q.path, "/select"); }),
            0u);
}

TEST(Replace, ClipNames) {
  // Builds just the two nodes these cases vary, the name parameter and the video file path, so no
  // fake is needed.
  auto clipOf = [](const std::string& name, const std::string& path) {
    return Json{{"name", {{"value", name}, {"valuetype", "ParamString"}}}, {"video", {{"fileinfo", {{"path", path}}}}}};
  };
  struct Case {
    const char* why;
    Json old;
    std::string file;
    bool keep;
    std::string stamp;
    std::string want;
  } cases[] = {
      {"named after the old file", clipOf("ĐÊM NHẠC 01.02.2026 10h00p", "C:\\x\\Đêm nhạc.mov"), "D:\\y\\Mới.mov",
       true, kStamp, "Mới " + kStamp},
      {"a typed name stays", clipOf("  Encore  ", "C:\\x\\a.mov"), "D:\\y\\b.mov", true, kStamp, "Encore"},
      {"without keep", clipOf("Encore", "C:\\x\\a.mov"), "D:\\y\\b.mov", false, kStamp, "b " + kStamp},
      {"stamp already there", clipOf("", ""), "D:\\y\\b " + kStamp + ".mov", true, kStamp, "b " + kStamp},
      {"an older stamp gives way", clipOf("", ""), "D:\\y\\b 01.02.2026 10h00p.mov", false, kStamp, "b " + kStamp},
      {"no stamp", clipOf("", ""), "/m/30.1 Intro.mov", false, "", "30.1 Intro"},
  };
  // In the first case the old name, less its stamp and ignoring case, equals the old file's stem,
  // so it gives way even with keep. "Encore" matches no file and stays, trimmed. The last case
  // drops only the final extension: "30.1 Intro.mov" gives "30.1 Intro".
  for (const auto& c : cases) EXPECT_EQ(clipNameFor(c.old, c.file, c.keep, c.stamp), c.want) << c.why;
}

TEST(Clear, EmptiesOnlyTheExpectedFile) {
  Rig r;
  auto ctx = Context::background();
  // Unlike replace, which refuses an empty cell when a file is expected, clear takes it as done
  // and posts nothing.
  r.c.clear(ctx, 1, 3, "C:\\Media\\b.mov");  // already empty
  EXPECT_EQ(countOf(r.fake.requests(), [](auto& q) { return q.method == "POST"; }), 0u);
  try {
    r.c.clear(ctx, 1, 2, kOld);
    ADD_FAILURE() << "cleared a cell holding another file";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrClipChanged));
  }
  r.fake.ignoreClears(true);
  r.fake.clearLog();
  try {
    r.c.clear(ctx, 1, 2, "C:\\Media\\b.mov");
    ADD_FAILURE() << "a clear Resolume ignored succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Resolume chưa xoá clip");
  }
  // One read checks the file before the clear, then 12 wait for the cell to become empty before
  // the call gives up.
  EXPECT_EQ(countOf(r.fake.requests(), [](auto& q) { return q.method == "GET"; }), 1u + 12);
  r.fake.ignoreClears(false);
  r.c.clear(ctx, 1, 2, "C:\\Media\\b.mov");
  EXPECT_TRUE(isEmptyClip(r.fake.clip(1, 2)));
}

TEST(Restore, WritesOnlyDifferencesAndReportsWhatDidNotTake) {
  Rig r;
  auto ctx = Context::background();
  Json cur = r.fake.clip(1, 2);
  ReplaceOptions o;
  // Equal clips cause no requests at all, not even a read to verify.
  auto [n0, w0] = restore(r.c, ctx, 1, 2, cur, cur, o);
  EXPECT_EQ(n0, 0);
  EXPECT_TRUE(w0.empty());
  EXPECT_TRUE(r.fake.requests().empty());

  Json old = cur;
  old["video"]["opacity"]["value"] = 0.25;          // written
  old["video"]["r"]["value"] = 1.0000001;           // equal within 1e-6
  old["video"]["g"]["valuetype"] = "ParamNumber";   // another value type: left alone
  old["video"]["g"]["value"] = 0.1;
  old["video"]["b"]["value"] = nullptr;             // no old value: left alone
  old["dashboard"]["Only old"] = Json{{"id", 1}, {"valuetype", "ParamRange"}, {"value", 3}};
  old["transport"]["controls"]["speed"]["value"] = 3.0;  // written, but Resolume ignores it
  old["transport"]["controls"]["playmode"]["value"] = "1";
  r.fake.ignoreParam("speed");
  auto [n, w] = restore(r.c, ctx, 1, 2, old, cur, o);
  // Opacity, speed and playmode were sent. The count covers writes sent, so speed is in it
  // although it did not take; the warning reports that one.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(w, (std::vector<std::string>{"1 thông số chưa khôi phục được — kiểm tra lại clip"}));
  EXPECT_EQ(r.value(2, {"video", "opacity"}), 0.25);
  EXPECT_EQ(r.value(2, {"transport", "controls", "playmode"}), "1");
  EXPECT_EQ(r.value(2, {"video", "g"}), 1.0);

  // Numbers compare within a tolerance, so an integer can equal a float, but a number does not
  // equal its text.
  EXPECT_TRUE(sameValue(Json(1), Json(1.0000005)));
  EXPECT_FALSE(sameValue(Json(1), Json("1")));
  EXPECT_TRUE(sameValue(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2]})")));
}

TEST(Restore, AtMostThreeHundredWrites) {
  Json params = Json::object();
  for (int i = 0; i < 301; ++i) params["dashboard/P" + std::to_string(i)] = 0.0;
  Json clip = {{"path", "C:\\a.mov"}, {"params", params}};
  Rig r(Json{{"layers", Json::array({Json{{"clips", Json::array({clip})}}})}});
  r.c.gap = 1ms;  // 300 writes; the pacing is not what this checks
  Json cur = r.fake.clip(1, 1);
  Json old = cur;
  // Only the P entries are changed, whatever else the dashboard holds, so there are exactly 301
  // differences, one over the limit.
  for (auto& [k, v] : old["dashboard"].items())
    if (k[0] == 'P') v["value"] = 1.0;
  auto [n, w] = restore(r.c, Context::background(), 1, 1, old, cur, ReplaceOptions{});
  EXPECT_EQ(n, 300);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0], "quá nhiều thông số khác (301) — chỉ khôi phục 300");
  EXPECT_EQ(countOf(r.fake.requests(), [](auto& q) { return q.method == "PUT"; }), 300u);
}

}  // namespace
}  // namespace cuebolt::resolume
