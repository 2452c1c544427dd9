// An agentless machine's node lives inside its host's worker: killing the worker
// kills it too. Started again, what it says of its items must still reach the host,
// and a file it had received whole into the machine's share is used, not received
// again beside itself.
//
// The real program drives a fake Resolume on 127.0.0.2 whose share is a folder of
// the test, mounted as Linux mounts a share (Windows opens \\host\share itself).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "fakes/fake_resolume.h"
#include "fakes/movie.h"
#include "harness/harness.h"
#include "node/remote/manager.h"
#include "node/state/store.h"

namespace cuebolt::test {
namespace {

const std::string kId = "res-a0b1c2d3e4f5";
const std::string kName = "Sân khấu";
const std::string kL1C1 = "/composition/layers/1/clips/1";
const std::string kL2C2 = "/composition/layers/2/clips/2";
const std::string kIntro = "D:\\Shows\\Tour\\30.1 Intro.mov";

// The host program with one agentless machine whose two cells play the intro: a
// new "30.1 Intro" goes into both, L1·C1 first.
struct Stage {
  TempDir home, share;
  fakes::FakeResolume fake{Json{{"layers", Json::array({
      {{"name", "Songs"}, {"clips", Json::array({{{"path", kIntro}, {"name", "30.1 Intro"}}, Json::object()})}},
      {{"name", "More"}, {"clips", Json::array({Json::object(), {{"path", kIntro}, {"name", "Mở đầu"}}})}},
  })}}};
  std::string sent = (home / "src" / "30.1 Intro.mov").string();
  std::unique_ptr<NodeProcess> host;
  int port = 0;
  std::string job;

  Stage() {
    fs::create_directories(share / "Tour");
    writeFileAtomic(share / "Tour" / "30.1 Intro.mov", mov::video("DXD3", 1920, 1080, 1100), 0644);
    fs::create_directories(home / "src");
    writeFileAtomic(sent, mov::video("DXD3", 1920, 1080, 6000), 0644);
    fake.refuseUpgrade(404);
    fake.start("127.0.0.2");
    Json c;
    c["mediaRoot"] = (home / "media").string();
    c["useResolume"] = false;
    c["autoApply"] = true;
    c["livePolicy"] = "now";
    c["speedLimitMBps"] = 0;
    c["remotes"] = Json::array({{{"id", kId},
                                 {"name", kName},
                                 {"hosts", {"127.0.0.2"}},
                                 {"port", fake.port()},
                                 {"share", {"\\\\127.0.0.2\\show"}},
                                 {"remoteDir", "D:\\Shows"}}});
    writeFileAtomic(home / "config.json", c.dump(), 0600);
  }
  ~Stage() {
    if (host) host->stop(kSigKill);
    fake.stop();
  }

  // Starts the program (again) and waits until the machine's Resolume and share answer.
  void start() {
    fs::remove(home / "run.json");  // a killed program leaves its own
    host = std::make_unique<NodeProcess>(NodeProcess::Options{
        .dir = home.path(),
        .port = freePort(),
        .env = {{"BOLTCUE_TEST_MOUNTS", share.path().string() + "=//127.0.0.2/show"}}});
    port = host->port();
    ASSERT_TRUE(eventually(
        [&] {
          Json m = machine();
          return m.is_object() && m["online"] == true && m["shareOK"] == true && m["clips"] == 2;
        },
        30s))
        << machine().dump();
  }
  // Starts the program again without waiting for anything, on a port of its own.
  void launch() {
    fs::remove(home / "run.json");
    port = freePort();
    host = std::make_unique<NodeProcess>(NodeProcess::Options{
        .dir = home.path(),
        .port = port,
        .env = {{"BOLTCUE_TEST_MOUNTS", share.path().string() + "=//127.0.0.2/show"}},
        .waitReady = false});
  }
  void kill() {
    host->stop(kSigKill);
    host.reset();
  }
  void stop() {
    host->stop(kSigTerm);
    host.reset();
  }

  Json get(const std::string& path) {
    try {
      auto r = test::get(port, path);
      return r.status == 200 ? r.json() : Json();
    } catch (const std::exception&) {
      return Json();
    }
  }
  Json machine() {
    const Json all = get("/ui/remote");
    for (const auto& m : all.value("remotes", Json::array()))
      if (m["id"] == kId) return m;
    return Json();
  }
  // The machine's item as the host shows it.
  Json item() {
    const Json st = get("/ui/state");
    if (!st.is_object()) return Json::object();  // not answering (yet)
    for (const auto& v : st.value("jobs", Json::array()))
      if (v["job"]["id"] == job && v["states"].contains(kId) && !v["states"][kId].empty())
        return v["states"][kId][0];
    return Json::object();
  }
  void send() {
    auto made = pagePost(port, "/ui/job", dumpJSON(Json{{"paths", {sent}}, {"targets", {kId}}}));
    ASSERT_EQ(made.status, 200) << made.body;
    job = made.json()["job"]["id"];
  }
  std::string playing(int layer, int clip) {
    try {
      return fake.clip(layer, clip).at("video").at("fileinfo").at("path").get<std::string>();
    } catch (...) {
      return "";
    }
  }
  bool reached(const std::string& method, const std::string& path) {
    for (const auto& q : fake.arrivals())
      if (q.method == method && (q.path == path || q.path.starts_with(path + "/"))) return true;
    return false;
  }
  // The files received into the machine's share.
  std::vector<std::string> landed() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(share / "Cuebolt", ec); !ec && it != fs::end(it); ++it)
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), share.path()).string());
    return out;
  }
  // The machine's item as a store on disk holds it: the machine's own, or the host's.
  // Read from a copy: a store opened on the live folder clears the temporary file of
  // a save under way there, which then fails, and the node saves again only at its
  // next change.
  node::Item stored(bool machine = true) {
    const fs::path live = machine ? fs::path(node::remoteDir(home.path().string(), kId)) : home.path();
    test::TempDir copy;
    for (const char* name : {"jobs.json", "jobs.journal"}) {
      std::error_code ec;
      fs::copy_file(live / name, copy.path() / name, ec);
    }
    node::Store disk(copy.path());
    return disk.getItem(job, kId, 0).value_or(node::Item{});
  }
  // The machine's store as it is when its node dies within 2 s of accepting the job
  // (its saves run on a clock of their own): the job, and nothing of its item.
  void forgetMachineItem() {
    const fs::path file = fs::path(node::remoteDir(home.path().string(), kId)) / "jobs.json";
    Json jobs = Json::parse(readFile(file));
    for (auto& r : jobs)
      if (r["job"]["id"] == job && r.contains("states")) r["states"].erase(kId);
    writeFileAtomic(file, jobs.dump(), 0600);
  }
  // The machine's own states of the job as its jobs.json holds them, and the same put back.
  fs::path machineJobs() const { return fs::path(node::remoteDir(home.path().string(), kId)) / "jobs.json"; }
  Json machineStates() {
    for (const auto& r : Json::parse(readFile(machineJobs())))
      if (r["job"]["id"] == job && r.contains("states") && r["states"].contains(kId)) return r["states"][kId];
    return Json();
  }
  void putMachineStates(const Json& states) {
    Json jobs = Json::parse(readFile(machineJobs()));
    for (auto& r : jobs)
      if (r["job"]["id"] == job) r["states"][kId] = states;
    writeFileAtomic(machineJobs(), jobs.dump(), 0600);
  }
  // The machine's store as it is when its node dies within 2 s of receiving the file
  // whole: its saves run on a clock of their own, and caught neither the item nor the
  // record of the file.
  void forgetMachineReceipt() {
    Json jobs = Json::parse(readFile(machineJobs()));
    for (auto& r : jobs) {
      if (r["job"]["id"] != job) continue;
      if (r.contains("states")) r["states"].erase(kId);
      if (r.contains("work") && r["work"].is_array() && !r["work"].empty() && r["work"][0].is_object()) {
        r["work"][0].erase("localPath");
        r["work"][0].erase("verified");
      }
    }
    writeFileAtomic(machineJobs(), jobs.dump(), 0600);
  }
  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& q : fake.arrivals())
      if (q.method == method && (q.path == path || q.path.starts_with(path + "/"))) ++n;
    return n;
  }
  void command(const std::string& action) {
    auto r = pagePost(port, "/ui/cmd", dumpJSON(Json{{"node", kId}, {"job", job}, {"idx", 0}, {"action", action}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST(RemoteCrash, AMachineKilledWithItsHostDuringAnOpenIsHeardAfterTheRestart) {
  Stage s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  s.fake.addFault({.method = "POST", .path = kL1C1 + "/open*", .replyDelay = 20s, .times = 1});
  ASSERT_NO_FATAL_FAILURE(s.send());
  ASSERT_TRUE(eventually([&] { return s.reached("POST", kL1C1) && s.playing(1, 1) != kIntro; }, 60s))
      << s.item().dump();
  // The host has saved the last it heard: "đang thay L1·C1 (1/2)".
  ASSERT_TRUE(eventually([&] { return s.stored(false).phase == "applying"; }, 20s)) << s.item().dump();
  const uint64_t heard = s.stored(false).seq;
  s.kill();
  s.forgetMachineItem();
  const auto files = s.landed();
  ASSERT_EQ(files.size(), 1u) << join(files, ", ");

  // Started again, the machine finds what Resolume did and finishes; the host hears it.
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "done"; }, 30s))
      << "host: " << s.item().dump() << "\nheard before: " << heard;
  EXPECT_EQ(s.playing(1, 1), s.playing(2, 2));
  EXPECT_EQ(s.landed(), files);  // the file received before is the one in use
  ASSERT_NO_FATAL_FAILURE(s.command("undo"));
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "undone"; }, 30s)) << s.item().dump();
  EXPECT_EQ(s.playing(1, 1), kIntro);
  EXPECT_EQ(s.playing(2, 2), kIntro);
  Json shown = s.item();
  s.stop();
  const node::Item own = s.stored();
  EXPECT_EQ(own.phase, "undone");
  EXPECT_EQ(shown.value("seq", uint64_t{0}), own.seq);
  EXPECT_GT(own.seq, heard);
}

// The file is received whole into the share and the crash comes before the machine's
// store was saved: the record of the file is on the drive all the same, and started
// again the machine uses that file, neither receiving it again nor leaving a second
// copy beside it.
TEST(RemoteCrash, AFileReceivedWholeIsKnownAfterAKillAndUsed) {
  Stage s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  s.fake.addFault({.method = "POST", .path = kL1C1 + "/open*", .replyDelay = 20s, .times = 1});
  ASSERT_NO_FATAL_FAILURE(s.send());
  ASSERT_TRUE(eventually([&] { return s.reached("POST", kL1C1); }, 60s)) << s.item().dump();
  s.kill();
  s.forgetMachineReceipt();
  const auto files = s.landed();
  ASSERT_EQ(files.size(), 1u) << join(files, ", ");
  // What the machine's store holds after the crash: the file it received.
  node::Store disk(node::remoteDir(s.home.path().string(), kId));
  disk.read(s.job, [&](const node::JobRec& r) {
    ASSERT_FALSE(r.work.empty());
    ASSERT_TRUE(r.work[0]);
    EXPECT_TRUE(r.work[0]->verified);
    EXPECT_EQ(fs::path(r.work[0]->localPath).filename(), fs::path(files[0]).filename());
  });

  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "done"; }, 60s)) << s.item().dump();
  EXPECT_EQ(s.landed(), files);
  EXPECT_EQ(s.playing(1, 1), s.playing(2, 2));
}

// An undo cut short by a crash at its last cell goes on after the restart, and from
// the first state the host hears it says so: never the replacement's "done" again.
TEST(RemoteCrash, AnUndoCutShortByAKillSaysUndoingFromTheRestartOn) {
  Stage s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.send());
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "done"; }, 60s)) << s.item().dump();
  ASSERT_TRUE(eventually([&] { return s.stored().phase == "done"; }, 20s));
  const Json beforeUndo = s.machineStates();
  // Newest first: L2·C2, then L1·C1, whose reply Resolume holds when the crash comes.
  const int opens = s.count("POST", kL1C1);
  s.fake.addFault({.method = "POST", .path = kL1C1 + "/open*", .replyDelay = 20s, .times = 1});
  ASSERT_NO_FATAL_FAILURE(s.command("undo"));
  ASSERT_TRUE(eventually([&] { return s.count("POST", kL1C1) > opens && s.playing(1, 1) == kIntro; }, 60s))
      << s.item().dump();
  ASSERT_TRUE(eventually([&] { return s.stored(false).phase == "undoing"; }, 20s)) << s.item().dump();
  s.kill();
  // As when the machine's last save came before the undo began.
  s.putMachineStates(beforeUndo);

  s.launch();
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string ph = s.item().value("phase", "");
        if (!ph.empty() && (seen.empty() || seen.back() != ph)) seen.push_back(ph);
        return ph == "undone";
      },
      60s))
      << join(seen, " → ");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "done"), 0) << join(seen, " → ");
  EXPECT_EQ(s.playing(1, 1), kIntro);
  EXPECT_EQ(s.playing(2, 2), kIntro);
}

// A command for a machine sent the moment its host answers after a start reaches the
// machine: the host knows where its machines are before it serves anyone.
TEST(RemoteCrash, AMachineTakesCommandsFromTheFirstAnswerOfItsHost) {
  Stage s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.send());
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "done"; }, 60s)) << s.item().dump();
  s.stop();

  s.launch();
  const std::string undo = dumpJSON(Json{{"node", kId}, {"job", s.job}, {"idx", 0}, {"action", "undo"}});
  Reply first;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          first = pagePost(s.port, "/ui/cmd", undo);
          return true;
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
      },
      30s));
  EXPECT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(eventually([&] { return s.item().value("phase", "") == "undone"; }, 60s)) << s.item().dump();
}

}  // namespace
}  // namespace cuebolt::test
