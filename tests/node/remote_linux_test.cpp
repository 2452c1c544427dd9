// Agentless machines whose share is reached through the folder it is mounted on, as
// Linux mounts a share: Windows opens \\host\share itself, so under Wine the test's
// mount folders stand for no share.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/files.h"
#include "base/text.h"
#include "fakes/movie.h"
#include "remote_fixture.h"

namespace cuebolt::test {
namespace {

TEST(Remote, SavedMachineRunsAsEmbeddedNodeUntilRemoved) {
  fakes::FakeResolume res(fixture(501));
  int resPort = res.start("127.0.0.2");
  HostRig h;

  // Messy hosts and a port out of range are cleaned the way the configuration keeps them.
  // The extra hosts are loopback addresses: a made-up host name would be looked up
  // through the system's name server, off this machine.
  Json hosts = Json::array({" 127.0.0.2 ", "", "127.0.0.2"});
  for (int i = 0; i < 8; ++i) hosts.push_back("127.0.1." + std::to_string(i + 1));
  auto r = h.save({{"hosts", hosts}, {"port", 0}, {"share", {" " + h.share + " ", ""}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json m = r.json()["remote"];
  std::string id = m["id"];
  EXPECT_TRUE(id.starts_with("res-") && id.size() == 16) << id;
  EXPECT_EQ(m["name"], "Máy Resolume 127.0.0.2");
  EXPECT_EQ(m["hosts"].size(), 8u);
  EXPECT_EQ(m["hosts"][0], "127.0.0.2");
  EXPECT_EQ(m["hosts"][7], "127.0.1.7");
  EXPECT_EQ(m["port"], 8080);
  EXPECT_EQ(m["share"], Json::array({h.share}));

  // The same machine with the fake's port and two hosts: reconfigured, not restarted.
  m["port"] = resPort;
  m["hosts"] = Json::array({"127.0.0.2"});
  ASSERT_EQ(h.save(m).status, 200);

  fs::path folder = node::remoteDir(h.home.path().string(), id);
  EXPECT_EQ(folder.parent_path(), h.home.path());
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "config.json"); }));
  ASSERT_TRUE(eventually([&] { return h.n->remotes()->isRemote(id); }));
  Json own;
  ASSERT_TRUE(eventually([&] {
    own = Json::parse(readFile(folder / "config.json"));
    return own["resolumePort"] == resPort;
  }));
  EXPECT_EQ(own["nodeId"], id);
  EXPECT_EQ(own["agentless"], true);
  EXPECT_EQ(own["resolumeHost"], "127.0.0.2");
  EXPECT_EQ(own["manualPeers"], Json::array({"127.0.0.1:" + std::to_string(h.port)}));

  // The start line, then the embedded node's connection line under the machine's name.
  std::string name = "Máy Resolume 127.0.0.2";
  ASSERT_TRUE(eventually([&] { return lineAt(*h.n, "[" + name + "] đã kết nối Arena 7.18.2") >= 0; }, 20s))
      << join(nodeLogLines(*h.n), "\n");
  int started = lineAt(*h.n, "điều khiển máy Resolume " + name + " (không cài app) qua 127.0.0.2");
  EXPECT_GE(started, 0);
  EXPECT_LT(started, lineAt(*h.n, "[" + name + "] đã kết nối"));

  // The page's list: running, online, the share in use, and no probe file left.
  ASSERT_TRUE(eventually([&] {
    Json v = h.machine(id);
    return v["online"] == true && v["shareOK"] == true && v["clips"] == 1;
  }, 20s)) << machines(h.port).dump();
  Json v = h.machine(id);
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["shareUsed"], h.share);
  EXPECT_EQ(v["product"], "Arena 7.18.2");
  EXPECT_FALSE(v.contains("shareErr")) << v.dump();
  EXPECT_FALSE(hasProbeFile(h.mount.path()));

  // The host's peer table shows it as an agentless Resolume machine.
  ASSERT_TRUE(eventually([&] {
    Json state = get(h.port, "/ui/state").json();
    for (auto& p : state["peers"])
      if (p["id"] == id) return p["os"] == "Resolume" && p["agentless"] == true && p["online"] == true;
    return false;
  }, 30s)) << get(h.port, "/ui/state").json()["peers"].dump();

  // Removing it stops its node, deletes its folder and nothing else.
  fs::create_directories(h.home / "remote-keep");
  auto rm = pagePost(h.port, "/ui/remote/remove", Json{{"id", id}}.dump());
  ASSERT_EQ(rm.status, 200) << rm.body;
  EXPECT_EQ(rm.json(), Json({{"ok", true}}));
  EXPECT_FALSE(h.n->remotes()->isRemote(id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(h.home / "remote-keep"));
  EXPECT_GE(lineAt(*h.n, "đã dừng điều khiển máy " + name), 0);
  EXPECT_GE(lineAt(*h.n, "đã bỏ máy Resolume " + name), 0);
  EXPECT_EQ(machines(h.port), Json::array());
}

// A file sent to the machine lands in the share's Cuebolt folder and is opened in
// its Resolume under the machine's own name of the share root, which the embedded
// node works out from the clip paths Resolume reports.
TEST(Remote, SentFileLandsInTheShareAndOpensUnderTheMachinesRoot) {
  HostRig h;
  const std::string old = mov::video("DXD3", 1920, 1080, 5000);
  fs::create_directories(h.mount / "Tour" / "Song1");
  writeFileAtomic(h.mount / "Tour" / "Song1" / "30.1 intro.mov", old);
  fakes::FakeResolume res(Json{
      {"product", {{"name", "Arena"}, {"major", 7}, {"minor", 18}, {"micro", 2}}},
      {"layers", Json::array({Json{{"name", "Songs"},
                                   {"clips", Json::array({Json{{"path", "D:\\Shows\\Tour\\Song1\\30.1 intro.mov"}}})}}})}});
  res.refuseUpgrade(404);
  int resPort = res.start("127.0.0.2");
  auto r = h.save({{"name", "Sân khấu"}, {"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {h.share}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["remote"]["id"];
  ASSERT_TRUE(eventually([&] {
    Json v = h.machine(id);
    return v["online"] == true && v["shareOK"] == true && v["clips"] == 1;
  }, 30s)) << machines(h.port).dump();

  TempDir src;
  writeFileAtomic(src / "30.1 new.mov", mov::video("DXD3", 1920, 1080, 7000));
  auto made = pagePost(h.port, "/ui/job",
                       Json{{"paths", {(src / "30.1 new.mov").string()}}, {"self", false}, {"targets", {id}}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  Json job = made.json()["job"];
  ASSERT_TRUE(job["routes"].contains(id)) << job.dump();
  EXPECT_EQ(job["routes"][id]["share"], h.share);

  auto opened = [&] {
    Json c = res.clip(1, 1);
    return c.dump().find("Cuebolt") != std::string::npos ? c.dump() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 60s))
      << join(nodeLogLines(*h.n), "\n") << "\n" << get(h.port, "/ui/state").json()["jobs"].dump();
  // The landed file, as this computer sees it and as Resolume names it.
  std::string landed;
  for (auto& e : fs::recursive_directory_iterator(h.mount / "Cuebolt"))
    if (e.is_regular_file() && e.path().filename().string().starts_with("30.1 new"))
      landed = fs::relative(e.path(), h.mount.path()).string();
  ASSERT_FALSE(landed.empty());
  std::string asResolume = "D:\\Shows\\" + landed;
  std::replace(asResolume.begin(), asResolume.end(), '/', '\\');
  EXPECT_EQ(res.clip(1, 1)["video"]["fileinfo"]["path"], asResolume) << opened();
  // The item names the new and the old file by the share as the operator typed it,
  // not by the folder of its mount here.
  Json item;
  ASSERT_TRUE(eventually([&] {
    Json state = get(h.port, "/ui/state").json();
    for (const auto& v : state["jobs"])
      if (v["job"]["id"] == job["id"] && v["states"].contains(id) && !v["states"][id].empty() &&
          v["states"][id][0]["phase"] == "done")
        item = v["states"][id][0];
    return !item.is_null();
  }, 30s)) << get(h.port, "/ui/state").json()["jobs"].dump();
  std::string typed = h.share + "\\" + landed;
  std::replace(typed.begin(), typed.end(), '/', '\\');
  EXPECT_EQ(item["new"], typed) << item.dump();
  ASSERT_EQ(item["old"].size(), 1u) << item.dump();
  EXPECT_EQ(item["old"][0]["path"], h.share + "\\Tour\\Song1\\30.1 intro.mov") << item.dump();
  // The root was found by the embedded node and kept in the host's settings.
  EXPECT_EQ(h.machine(id)["remoteDir"], "D:\\Shows");
  EXPECT_EQ(h.n->cfg().get().remotes.at(0).remoteDir, "D:\\Shows");
  EXPECT_FALSE(hasProbeFile(h.mount.path()));
}

TEST(Remote, MissingShareFallsOverAndAHungShareCostsOnlyItsLimit) {
  fakes::FakeResolume res(fixture(501));
  int resPort = res.start("127.0.0.2");
  HostRig h(1000ms);
  fs::path missing = h.other / "gone";
  fs::path slow = h.other / "slow";
  fs::create_directories(slow);
  auto r = h.save({{"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {missing.string(), h.share}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["remote"]["id"];
  ASSERT_TRUE(eventually([&] { return h.machine(id)["shareOK"] == true; }, 20s)) << machines(h.port).dump();
  Json v = h.machine(id);
  EXPECT_EQ(v["shareUsed"], h.share);
  ASSERT_EQ(v["shares"].size(), 2u);
  EXPECT_EQ(v["shares"][0]["ok"], false);
  std::string err = v["shares"][0]["err"];
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(v["shareErr"], missing.string() + ": " + err);
  EXPECT_EQ(v["shares"][1]["ok"], true);

  // The first share hangs from now on: a pass costs its limit, and passes that come
  // while it hangs never start a second probe of it.
  std::atomic<int> inside{0}, most{0}, calls{0};
  std::atomic<bool> release{false};
  node::setShareProbeHook([&](const std::string& dir) {
    if (fs::path(dir) != slow) return;
    ++calls;
    int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(10ms);
    --inside;
  });
  r = h.save({{"id", id}, {"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {slow.string(), h.share}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }, 15s));
  auto t0 = Clock::now();
  for (int pass = 0; pass < 3; ++pass) h.n->remotes()->checkShares(Context::background());
  auto took = Clock::now() - t0;
  EXPECT_LT(took, 3 * (1000ms + node::kShareLookupLimit + 1s));
  EXPECT_EQ(most.load(), 1);
  v = h.machine(id);
  EXPECT_EQ(v["shareUsed"], h.share);
  EXPECT_EQ(v["shares"][0]["ok"], false) << v.dump();
  release = true;
  node::setShareProbeHook(nullptr);
}

// A share named by its mount point counts only while that mount is there: the bare
// folder an unmount leaves behind is no share. Texts name the share in whole.
TEST(Remote, AMountPathCountsOnlyWhileItsMountIsThere) {
  fakes::FakeResolume res(fixture(501));
  int resPort = res.start("127.0.0.2");
  HostRig h(1000ms);
  const std::string stage = (h.other / "stage").string();
  fs::create_directories(stage);
  const std::string unmounted = "\\\\127.0.0.2\\Đêm diễn ở sân khấu chính";
  const std::string notMounted = "thư mục chia sẻ " + stage + " chưa được gắn (mount) vào máy này";
  auto test = [&] {
    Json body = {{"hosts", Json::array()}, {"share", {stage, unmounted}}};
    auto r = pagePost(h.port, "/ui/remote/test", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["shares"];
  };
  Json t = test();
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t[0]["ok"], true);
  EXPECT_EQ(t[1]["ok"], false);
  EXPECT_EQ(t[1]["err"], "thư mục chia sẻ \\\\127.0.0.2\\Đêm diễn ở sân khấu chính chưa được gắn (mount) vào máy này");

  auto r = h.save({{"name", "M"}, {"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {stage}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["remote"]["id"];
  auto pass = [&] { h.n->remotes()->checkShares(Context::background()); };
  ASSERT_TRUE(eventually([&] { return h.machine(id)["shareOK"] == true; }, 20s)) << machines(h.port).dump();

  h.mountOther(false);  // umount: the folder stays, empty
  ASSERT_TRUE(eventually([&] { pass(); return h.machine(id)["shareOK"] == false; }, 10s)) << h.machine(id).dump();
  Json v = h.machine(id);
  EXPECT_EQ(v["shares"][0]["err"], notMounted);
  EXPECT_EQ(v["shareErr"], stage + ": " + notMounted);
  t = test();
  EXPECT_EQ(t[0]["ok"], false);
  EXPECT_EQ(t[0]["err"], notMounted);
  EXPECT_TRUE(fs::is_empty(stage));  // nothing was written into the bare folder

  h.mountOther(true);
  EXPECT_TRUE(eventually([&] { pass(); return h.machine(id)["shareOK"] == true; }, 10s)) << h.machine(id).dump();
}

TEST(Remote, TestTellsInstancesApartAndNamesADeadHost) {
  fakes::FakeResolume a(fixture(501)), b(fixture(777));
  int port = a.start("127.0.0.2");
  b.start("127.0.0.3", port);
  HostRig h;
  Json body = {{"hosts", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}}, {"port", port}, {"share", {h.share, "/nowhere"}}};
  auto r = pagePost(h.port, "/ui/remote/test", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json t = r.json();
  EXPECT_EQ(t["same"], false);
  ASSERT_EQ(t["hosts"].size(), 3u);
  EXPECT_EQ(t["hosts"][0]["ok"], true);
  EXPECT_EQ(t["hosts"][0]["product"], "Arena 7.18.2");
  EXPECT_EQ(t["hosts"][2]["ok"], false);
  EXPECT_EQ(t["hosts"][2]["err"],
            "không thấy Resolume (kiểm tra Resolume › Preferences › Webserver, tường lửa, dây mạng)");
  EXPECT_EQ(t["hosts"][2]["kindLabel"], "Mạng khác");
  // The share as typed, then the same share through the machine's other addresses.
  ASSERT_EQ(t["shares"].size(), 4u) << t.dump();
  EXPECT_EQ(t["shares"][0]["ok"], true);
  EXPECT_EQ(t["shares"][1]["path"], "/nowhere");
  EXPECT_EQ(t["shares"][1]["ok"], false);
  EXPECT_EQ(t["shares"][2]["path"], "\\\\127.0.0.3\\show");
  EXPECT_EQ(t["shares"][2]["ok"], false);  // not mounted here
  EXPECT_FALSE(hasProbeFile(h.mount.path()));

  // The same instance behind two addresses is one Resolume; nobody answering too.
  body["hosts"] = {"127.0.0.2", "127.0.0.4"};
  EXPECT_EQ(pagePost(h.port, "/ui/remote/test", body.dump()).json()["same"], true);
  body["hosts"] = nullptr;
  t = pagePost(h.port, "/ui/remote/test", body.dump()).json();
  EXPECT_EQ(t["same"], true);
  EXPECT_TRUE(t["hosts"].is_null());
  EXPECT_TRUE(h.n->cfg().get().remotes.empty());
}





}  // namespace
}  // namespace cuebolt::test
