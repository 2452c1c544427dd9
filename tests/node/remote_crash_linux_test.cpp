// An agentless machine's node lives inside its host's worker: killing the worker
// kills it too. Started again, what it says of its items must still reach the host,
// and a file it had received whole into the machine's share is used, not received
// again beside itself.
//
// The real program drives a fake Resolume on 127.0.0.2 whose share is a folder of
// the test, mounted as Linux mounts a share (Windows opens \\host\share itself).
#include <gtest/gtest.h>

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
  node::Item stored(bool machine = true) {
    node::Store disk(machine ? fs::path(node::remoteDir(home.path().string(), kId)) : home.path());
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

}  // namespace
}  // namespace cuebolt::test
