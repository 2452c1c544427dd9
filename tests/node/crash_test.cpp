// Placement and undo tell the truth across a crash, a cancel and an offline
// Resolume. The real node program puts one file into two cells of its (fake)
// Resolume, or takes it back out, and is killed (SIGKILL) at each step of the way;
// started again, its item, its undo record and the cells must agree, and an undo
// must give every changed cell its old file back.
//
// The fake picks the step: a request it holds before serving it (the node waits
// for Resolume: nothing has happened yet, or Resolume acts after the node died), a
// request it serves at once and answers late (Resolume acted, the node has not
// heard), or the state the node shows (the step was recorded). The cases run side
// by side, one node program and one fake each, to keep the whole short.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "node/state/store.h"
#include "place_rig.h"

namespace cuebolt::test {
namespace {

const std::string kL1C1 = "/composition/layers/1/clips/1";
const std::string kL2C2 = "/composition/layers/2/clips/2";

// Layer 1 plays the intro in its first cell, layer 2 the same file in its second
// under another name: a new "30.1 Intro" goes into both, L1·C1 first.
Json layers(const fs::path& show) {
  fs::create_directories(show);
  const std::string intro = (show / "30.1 Intro.mov").string();
  writeFileAtomic(intro, mov::video("DXD3", 1920, 1080, 1100), 0644);
  return Json::array({
      {{"name", "Songs"}, {"clips", Json::array({{{"path", intro}, {"name", "30.1 Intro"}}, Json::object()})}},
      {{"name", "More"}, {"clips", Json::array({Json::object(), {{"path", intro}, {"name", "Mở đầu"}}})}},
  });
}

// One node program on its own folder, with its fake Resolume.
struct CrashShow {
  TempDir home;
  fs::path show = home / "show";
  fakes::FakeResolume fake{Json{{"layers", layers(show)}}};
  std::string old = (show / "30.1 Intro.mov").string();
  std::string sent = (home / "src" / "30.1 Intro.mov").string();
  std::unique_ptr<NodeProcess> node;
  int port = 0;
  std::string id;
  std::string job;

  CrashShow() {
    fake.refuseUpgrade(404);
    fake.start();
    fs::create_directories(home / "src");
    writeFileAtomic(sent, mov::video("DXD3", 1920, 1080, 6000), 0644);
    Json c;
    c["mediaRoot"] = (home / "media").string();
    c["resolumeHost"] = "127.0.0.1";
    c["resolumePort"] = fake.port();
    c["noRealtime"] = true;
    c["useResolume"] = true;
    c["autoApply"] = true;
    c["livePolicy"] = "now";
    c["speedLimitMBps"] = 0;
    writeFileAtomic(home / "config.json", c.dump(), 0600);
  }
  ~CrashShow() {
    if (node) node->stop(kSigKill);
    fake.stop();
  }

  // Starts the program (again) and waits until it has read the composition.
  void start() {
    fs::remove(home / "run.json");  // a killed program leaves its own
    node = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = home.path(), .port = freePort()});
    port = node->port();
    id = state()["status"]["id"];
    ASSERT_TRUE(eventually(
        [&] {
          Json res = state()["status"]["res"];
          return res.is_object() && res["online"] == true && res["index"]["at"].get<int64_t>() > 0;
        },
        30s));
  }
  void kill() {
    node->stop(kSigKill);
    node.reset();
  }
  // Stops the program as an operator would, so its store can be read.
  void stop() {
    node->stop(kSigTerm);
    node.reset();
  }

  Json state() {
    try {
      auto r = get(port, "/ui/state");
      return r.status == 200 ? r.json() : Json();
    } catch (const std::exception&) {
      return Json();
    }
  }
  Json item() {
    Json st = state();
    for (const auto& v : st["jobs"])
      if (v["job"]["id"] == job && v["states"].contains(id)) return v["states"][id][0];
    return Json::object();
  }
  std::string phase() { return item().value("phase", ""); }
  bool waitPhase(const std::string& ph, Duration t = 30s) {
    return eventually([&] { return phase() == ph; }, t);
  }
  void send() {
    auto made = pagePost(port, "/ui/job", dumpJSON(Json{{"paths", {sent}}, {"targets", {id}}}));
    ASSERT_EQ(made.status, 200) << made.body;
    job = made.json()["job"]["id"];
  }
  void command(const std::string& action) {
    auto r = pagePost(port, "/ui/cmd", dumpJSON(Json{{"job", job}, {"idx", 0}, {"action", action}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string playing(const std::string& cell) {
    const auto at = cell == kL1C1 ? std::pair{1, 1} : std::pair{2, 2};
    Json c = fake.clip(at.first, at.second);
    try {
      return c.at("video").at("fileinfo").at("path").get<std::string>();
    } catch (...) {
      return "";
    }
  }
  // A request for a cell (its path, or what lies below it) has reached the fake,
  // and when served is set, the fake has answered or dropped it.
  bool reached(const std::string& method, const std::string& path, bool served = false) {
    auto hit = [&](const fakes::LoggedRequest& q) {
      return q.method == method && (q.path == path || q.path.starts_with(path + "/"));
    };
    for (const auto& q : served ? fake.requests() : fake.arrivals())
      if (hit(q)) return true;
    return false;
  }

  // The undo record as the program's files on disk hold it.
  node::Work work() {
    node::Store disk(home.path());
    node::Work out;
    disk.read(job, [&](const node::JobRec& r) {
      if (!r.work.empty() && r.work[0]) out = *r.work[0];
    });
    return out;
  }

  // The item says the file is in both cells, and both play it.
  void expectPlaced() {
    Json it = item();
    EXPECT_EQ(it.value("phase", ""), "done") << it.dump();
    std::vector<std::string> olds;
    for (const auto& o : it.value("old", Json::array())) {
      olds.push_back(o["pos"]);
      EXPECT_EQ(o["path"], old) << it.dump();
    }
    EXPECT_EQ(olds, (std::vector<std::string>{"L1·C1", "L2·C2"})) << it.dump();
    const std::string now = it.value("new", "");
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(playing(kL1C1), now);
    EXPECT_EQ(playing(kL2C2), now);
  }
  // An undo gives both cells their old file back.
  void undoAll() {
    command("undo");
    ASSERT_TRUE(waitPhase("undone")) << item().dump();
    EXPECT_EQ(item()["msg"], "đã trả file cũ về L2·C2, L1·C1");
    EXPECT_EQ(playing(kL1C1), old);
    EXPECT_EQ(playing(kL2C2), old);
  }
  // An undone item stays undone: the program that comes back does not place the
  // file again (it would within this time), and nothing is left to take back.
  void expectUndoneForGood() {
    EXPECT_FALSE(
        eventually([&] { return phase() != "undone" || playing(kL1C1) != old || playing(kL2C2) != old; }, 1500ms))
        << item().dump();
    stop();
    node::Work w = work();
    EXPECT_TRUE(w.applied.empty());
    EXPECT_FALSE(w.intent);
    EXPECT_FALSE(w.undoing);
  }
};

// Runs every case on a thread of its own; a case's failures are its own.
template <class Case>
void sideBySide(const std::vector<Case>& cases, const std::function<void(const Case&)>& body) {
  std::vector<std::thread> runs;
  for (const auto& c : cases)
    runs.emplace_back([&body, c] {
      SCOPED_TRACE(c.what);
      try {
        body(c);
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      }
    });
  for (auto& t : runs) t.join();
}

struct Step {
  const char* what;
  fakes::Fault fault;
  // Holds once the step is reached: the program is killed then.
  std::function<bool(CrashShow&)> reached;
  // Holds once Resolume did what it was asked before the program died.
  std::function<bool(CrashShow&)> settled = [](CrashShow&) { return true; };
};

TEST(Crash, AnApplyKilledAtAnyStepEndsWithItsCellsRecordedAndUndoable) {
  const std::string open1 = kL1C1 + "/open*", open2 = kL2C2 + "/open*";
  std::vector<Step> steps = {
      {"cell 1 changed by Resolume, not yet recorded",
       {.method = "POST", .path = open1, .replyDelay = 20s, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL1C1) && s.playing(kL1C1) != s.old; }},
      {"cell 1 recorded, cell 2 not yet asked for",
       {.method = "GET", .path = kL2C2, .delay = 20s, .times = 1},
       [](CrashShow& s) { return s.reached("GET", kL2C2); }},
      {"cell 2 held by Resolume, which acts after the node died",
       {.method = "POST", .path = open2, .delay = 1500ms, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL2C2); },
       [](CrashShow& s) { return s.reached("POST", kL2C2, true); }},
      {"cell 2 held by Resolume, which drops it",
       {.method = "POST", .path = open2, .delay = 1500ms, .hangUp = true, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL2C2); },
       [](CrashShow& s) { return s.reached("POST", kL2C2, true); }},
      {"cell 2 changed by Resolume, not yet recorded",
       {.method = "POST", .path = open2, .replyDelay = 20s, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL2C2) && s.playing(kL2C2) != s.old; }},
      {"both cells recorded", {}, [](CrashShow& s) { return s.phase() == "done"; }},
  };
  sideBySide<Step>(steps, [](const Step& step) {
    CrashShow s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    if (!step.fault.path.empty()) s.fake.addFault(step.fault);
    ASSERT_NO_FATAL_FAILURE(s.send());
    ASSERT_TRUE(eventually([&] { return step.reached(s); }, 30s)) << s.item().dump();
    s.kill();
    ASSERT_TRUE(eventually([&] { return step.settled(s); }, 10s));

    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_TRUE(s.waitPhase("done")) << s.item().dump();
    s.expectPlaced();
    ASSERT_NO_FATAL_FAILURE(s.undoAll());
    s.stop();
    node::Work w = s.work();
    EXPECT_TRUE(w.applied.empty());
    EXPECT_FALSE(w.intent);
  });
}

TEST(Crash, AnUndoKilledAtAnyStepEndsUndoneWithEveryCellBack) {
  const std::string open1 = kL1C1 + "/open*";
  std::vector<Step> steps = {
      {"first cell not yet asked for",
       {.method = "GET", .path = kL2C2, .delay = 20s, .times = 1},
       [](CrashShow& s) { return s.reached("GET", kL2C2); }},
      {"second cell held by Resolume, which acts after the node died",
       {.method = "POST", .path = open1, .delay = 1500ms, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL1C1); },
       [](CrashShow& s) { return s.reached("POST", kL1C1, true); }},
      {"second cell changed back by Resolume, not yet recorded",
       {.method = "POST", .path = open1, .replyDelay = 20s, .times = 1},
       [](CrashShow& s) { return s.reached("POST", kL1C1) && s.playing(kL1C1) == s.old; }},
      {"the undo recorded", {}, [](CrashShow& s) { return s.phase() == "undone"; }},
  };
  sideBySide<Step>(steps, [](const Step& step) {
    CrashShow s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.send());
    ASSERT_TRUE(s.waitPhase("done")) << s.item().dump();
    s.fake.clearLog();
    if (!step.fault.path.empty()) s.fake.addFault(step.fault);
    ASSERT_NO_FATAL_FAILURE(s.command("undo"));
    ASSERT_TRUE(eventually([&] { return step.reached(s); }, 30s)) << s.item().dump();
    s.kill();
    ASSERT_TRUE(eventually([&] { return step.settled(s); }, 10s));

    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_TRUE(s.waitPhase("undone")) << s.item().dump();
    EXPECT_EQ(s.item()["msg"], "đã trả file cũ về L2·C2, L1·C1");
    s.expectUndoneForGood();
  });
}

struct Other {
  const char* what;
  std::function<void(CrashShow&)> body;
};

TEST(Crash, ACancelDuringAnOpenAndAnUndoWhileResolumeIsAwayTellTheTruth) {
  std::vector<Other> cases = {
      {"cancel while Resolume has changed the cell and not answered",
       [](CrashShow& s) {
         s.fake.addFault({.method = "POST", .path = kL1C1 + "/open*", .replyDelay = 3s, .times = 1});
         ASSERT_NO_FATAL_FAILURE(s.send());
         ASSERT_TRUE(eventually([&] { return s.reached("POST", kL1C1) && s.playing(kL1C1) != s.old; }, 30s));
         ASSERT_NO_FATAL_FAILURE(s.command("cancel"));
         ASSERT_TRUE(eventually([&] { return s.item().value("old", Json::array()).size() == 1; }, 15s))
             << s.item().dump();
         Json it = s.item();
         EXPECT_EQ(it["phase"], "cancelled");
         EXPECT_EQ(it["msg"], "đã huỷ — nhưng Resolume đã kịp thay L1·C1: bấm Hoàn tác để trả file cũ");
         EXPECT_EQ(it["old"][0]["path"], s.old);
         EXPECT_EQ(s.playing(kL2C2), s.old);  // the cancel stopped the apply before it
         ASSERT_NO_FATAL_FAILURE(s.command("undo"));
         ASSERT_TRUE(s.waitPhase("undone")) << s.item().dump();
         EXPECT_EQ(s.item()["msg"], "đã trả file cũ về L1·C1");
         EXPECT_EQ(s.playing(kL1C1), s.old);
       }},
      {"cancel while Resolume holds the open and then drops it",
       [](CrashShow& s) {
         s.fake.addFault({.method = "POST", .path = kL1C1 + "/open*", .delay = 1500ms, .hangUp = true, .times = 1});
         ASSERT_NO_FATAL_FAILURE(s.send());
         ASSERT_TRUE(eventually([&] { return s.reached("POST", kL1C1); }, 30s));
         ASSERT_NO_FATAL_FAILURE(s.command("cancel"));
         // The program reads the cell back (the store on disk may be read while it runs).
         ASSERT_TRUE(eventually([&] { return s.reached("POST", kL1C1, true) && !s.work().intent; }, 15s));
         Json it = s.item();
         EXPECT_EQ(it["phase"], "cancelled") << it.dump();
         EXPECT_EQ(it["msg"], "đã huỷ");
         EXPECT_FALSE(it.contains("old"));
         EXPECT_TRUE(s.work().applied.empty());
         EXPECT_EQ(s.playing(kL1C1), s.old);
       }},
      {"undo while Resolume is away",
       [](CrashShow& s) {
         ASSERT_NO_FATAL_FAILURE(s.send());
         ASSERT_TRUE(s.waitPhase("done")) << s.item().dump();
         // Resolume goes away: every request is dropped (the port stays the fake's).
         s.fake.addFault({.path = "*", .hangUp = true});
         ASSERT_TRUE(eventually([&] { return s.state()["status"]["res"]["online"] == false; }, 20s));
         ASSERT_NO_FATAL_FAILURE(s.command("undo"));
         ASSERT_TRUE(s.waitPhase("noresolume", 10s)) << s.item().dump();
         EXPECT_EQ(s.item()["msg"], "Resolume không phản hồi — chờ kết nối lại rồi làm tiếp");
         EXPECT_EQ(s.playing(kL1C1), s.item()["new"]);
         s.fake.clearFaults();
         ASSERT_TRUE(s.waitPhase("undone")) << s.item().dump();
         EXPECT_EQ(s.item()["msg"], "đã trả file cũ về L2·C2, L1·C1");
         EXPECT_EQ(s.playing(kL1C1), s.old);
         EXPECT_EQ(s.playing(kL2C2), s.old);
       }},
  };
  sideBySide<Other>(cases, [](const Other& c) {
    CrashShow s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    c.body(s);
  });
}

}  // namespace
}  // namespace cuebolt::test
