// Agentless machines: a host node drives a Resolume that runs no node through an
// embedded node and a network share. Fake Resolume servers listen on 127.0.0.2 and
// 127.0.0.3; shares are temporary folders, mounted through BOLTCUE_TEST_MOUNTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/files.h"
#include "base/text.h"
#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/remote/manager.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/peers/peers.h"
#include "node/shares/shares.h"
#include "origin_rig.h"
#include "remote_fixture.h"
#include "place_rig.h"
#include "sys/mounts.h"

namespace cuebolt::test {
namespace {

TEST(Remote, RefusedCallsChangeNothing) {
  HostRig h;
  struct Case {
    const char* reason;
    const char* route;
    std::string body;
    std::string want;
  };
  const std::string share = "\"share\":[\"/x\"]";
  std::vector<Case> cases = {
      {"a host name with an underscore", "save", "{\"hosts\":[\"my_host\"]," + share + "}",
       "địa chỉ không hợp lệ: my_host"},
      {"a host starting with a dot", "save", "{\"hosts\":[\"10.0.0.5\",\".x\"]," + share + "}",
       "địa chỉ không hợp lệ: .x"},
      {"a host name with a letter outside ASCII", "save", "{\"hosts\":[\"máy-1\"]," + share + "}",
       "địa chỉ không hợp lệ: máy-1"},
      {"a host name over 253 bytes", "save", "{\"hosts\":[\"" + std::string(254, 'a') + "\"]," + share + "}",
       "địa chỉ không hợp lệ: " + std::string(254, 'a')},
      {"only blank hosts", "save", "{\"hosts\":[\" \",\"\"]," + share + "}",
       "cần ít nhất 1 địa chỉ IP của máy Resolume"},
      {"no share", "save", R"({"hosts":["10.0.0.5"],"share":[" "]})",
       "cần chọn thư mục chia sẻ của máy đó (đã mở trên máy này)"},
      // A share path that climbs is under no share, whatever folder it reaches.
      {"a UNC share that climbs", "save", R"({"hosts":["10.0.0.5"],"share":["\\\\10.0.0.5\\Clips\\..\\..\\x"]})",
       "đường dẫn \\\\10.0.0.5\\Clips\\..\\..\\x có \"..\": không thuộc thư mục chia sẻ nào"},
      {"a mount path that climbs, second of two", "save",
       R"({"hosts":["10.0.0.5"],"share":["/mnt/clips","/run/user/0/gvfs/smb-share:server=h,share=c/../../../../../tmp/x"]})",
       "đường dẫn /run/user/0/gvfs/smb-share:server=h,share=c/../../../../../tmp/x có \"..\": không thuộc thư mục chia sẻ nào"},
      {"a test of a mount path that climbs", "test", R"({"hosts":["10.0.0.5"],"share":["/mnt/clips/../../tmp"]})",
       "đường dẫn /mnt/clips/../../tmp có \"..\": không thuộc thư mục chia sẻ nào"},
      {"a test of a UNC share that climbs", "test", R"({"share":["//10.0.0.5/Clips/../Other"]})",
       "đường dẫn //10.0.0.5/Clips/../Other có \"..\": không thuộc thư mục chia sẻ nào"},
      {"not JSON", "save", "hosts", "sai định dạng"},
      {"hosts of the wrong type", "test", R"({"hosts":"10.0.0.5"})", "sai định dạng"},
      {"remove without id", "remove", R"({"id":""})", "thiếu máy"},
      {"remove with a broken body", "remove", "{", "thiếu máy"},
  };
  for (auto& c : cases) {
    auto r = pagePost(h.port, std::string("/ui/remote/") + c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.reason;
    EXPECT_EQ(r.json()["error"], c.want) << c.reason;
  }
  EXPECT_TRUE(h.n->cfg().get().remotes.empty());
  // A host name with dots and hyphens is fine; removing an unknown id answers ok.
  auto ok = pagePost(h.port, "/ui/remote/save", R"({"hosts":["stage-pc.local"],"share":["/x"],"off":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(pagePost(h.port, "/ui/remote/remove", R"({"id":"nobody"})").status, 200);
  EXPECT_EQ(h.n->cfg().get().remotes.size(), 1u);
  EXPECT_FALSE(h.n->remotes()->isRemote(ok.json()["remote"]["id"]));
}

TEST(Remote, SaveKeepsTheFoundRootOnlyWhileTheSharesStayTheSame) {
  HostRig h;
  h.n->cfg().update([](node::Config& c) {
    c.remotes = {node::RemoteRes{.id = "m1", .hosts = {"10.0.0.5"}, .port = 8080, .share = {"/a", "/b"},
                                 .remoteDir = "D:\\Show", .off = true}};
  });
  Json same = {{"id", "m1"}, {"hosts", {"10.0.0.5"}}, {"share", {"/a", "/b"}}, {"off", true}};
  EXPECT_EQ(h.save(same).json()["remote"]["remoteDir"], "D:\\Show");
  Json reordered = same;
  reordered["share"] = {"/b", "/a"};
  EXPECT_EQ(h.save(reordered).json()["remote"]["remoteDir"], "");
  // An id the store does not hold makes a new machine.
  Json stranger = same;
  stranger["id"] = "nobody";
  std::string id = h.save(stranger).json()["remote"]["id"];
  EXPECT_TRUE(id.starts_with("res-")) << id;
  EXPECT_EQ(h.n->cfg().get().remotes.size(), 2u);
}

// While a machine's node does not run, the host's refusal of a command for it names
// the machine as configured.
TEST(Remote, ACommandForAMachineNotRunningNamesItAsConfigured) {
  HostRig h;
  auto r = h.save({{"name", "Sân khấu"}, {"hosts", {"127.0.0.2"}}, {"port", freePort()}, {"share", {h.share}},
                   {"off", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["remote"]["id"];
  const std::string cmd = Json{{"node", id}, {"job", "0a0b0c0d0e0f1011"}, {"idx", 0}, {"action", "cancel"}}.dump();
  auto off = pagePost(h.port, "/ui/cmd", cmd);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.json()["error"], "không biết địa chỉ máy Sân khấu") << off.body;
}

// The share in use is sticky: a pass without any writable share keeps it, and only
// a pass that finds another one first moves to it. Each change is logged once.
TEST(Remote, ShareInUseMovesOnlyWhenAnotherAnswersFirst) {
  fakes::FakeResolume res(fixture(501));
  int resPort = res.start("127.0.0.2");
  HostRig h(1000ms);
  fs::path a = h.other / "a", b = h.other / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto r = h.save({{"name", "M"}, {"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {a.string(), b.string()}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["remote"]["id"];
  auto used = [&] { return h.machine(id)["shareUsed"]; };
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (auto& l : nodeLogLines(*h.n)) n += l.starts_with(prefix);
    return n;
  };
  auto pass = [&] { h.n->remotes()->checkShares(Context::background()); };
  ASSERT_TRUE(eventually([&] { return used() == a.string(); }, 20s)) << machines(h.port).dump();
  EXPECT_EQ(count("[M] chuyển sang"), 0);  // the first share found is not news

  // A pass the node runs on its own may still be probing a path; such a path keeps
  // its last state in a pass run meanwhile, so each step runs passes until it shows.
  fs::rename(a, h.other / "a-gone");
  EXPECT_TRUE(eventually([&] { pass(); return used() == b.string(); }, 10s)) << h.machine(id).dump();
  EXPECT_EQ(count("[M] chuyển sang thư mục chia sẻ " + b.string()), 1);
  EXPECT_EQ(fs::path(h.n->cfg().get().remotes.at(0).share.at(0)), a);  // the operator's order stays

  fs::rename(b, h.other / "b-gone");
  EXPECT_TRUE(eventually([&] { pass(); return h.machine(id)["shareOK"] == false; }, 10s));
  pass();
  Json v = h.machine(id);
  EXPECT_EQ(v["shareUsed"], b.string());  // kept while nothing answers
  EXPECT_EQ(v["shareOK"], false);
  EXPECT_EQ(count("[M] không ghi được vào thư mục chia sẻ: " + a.string() + ": "), 1) << join(nodeLogLines(*h.n), "\n");

  fs::rename(h.other / "b-gone", b);
  EXPECT_TRUE(eventually([&] { pass(); return h.machine(id)["shareOK"] == true; }, 10s));
  EXPECT_EQ(count("[M] thư mục chia sẻ dùng lại được: " + b.string()), 1);
}

// A share that hangs (a dead server) holds no part of a stop: the share check and
// its probes end with the node, and only the hung system call is left behind.
TEST(Remote, StoppingWhileAShareHangsTakesAtMostTwoSeconds) {
  fakes::FakeResolume res(fixture(501));
  int resPort = res.start("127.0.0.2");
  HostRig h;  // the probe limit the node runs with
  const fs::path hang = h.other / "hang";
  fs::create_directories(hang);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  node::setShareProbeHook([gate, calls, hang](const std::string& dir) {
    if (fs::path(dir) != hang) return;
    ++*calls;
    gate.wait();
  });
  // However the test ends, the held probe goes on, and its folder outlives it: a probe
  // writing its test file while the folders are removed kept Windows' removal of them
  // turning for good. Another probe of the folder joins the one running, or runs
  // after it.
  struct Unhang {
    std::shared_ptr<std::promise<void>> release;
    std::string dir;
    ~Unhang() {
      node::setShareProbeHook(nullptr);
      release->set_value();
      try {
        node::shareWritable(dir, 20s);
      } catch (const std::exception&) {
      }
    }
  } unhang{release, hang.string()};
  auto r = h.save({{"name", "M"}, {"hosts", {"127.0.0.2"}}, {"port", resPort}, {"share", {hang.string()}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return calls->load() >= 1; }, 15s));
  auto t0 = Clock::now();
  h.n->stop();
  h.n.reset();
  auto took = Clock::now() - t0;
  EXPECT_LE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(Remote, EmbeddedConfigurationFollowsMachineAndHost) {
  node::Config host;
  host.group = "crew";
  host.speedLimitMBps = 50;
  host.songNames = std::map<std::string, std::string>{{"30", "Intro"}};
  node::RemoteRes r{.id = "m", .name = "Sân khấu", .hosts = {"10.0.0.5", "10.0.1.5"}, .port = 8090,
                    .share = {"\\\\10.0.0.5\\Clips", "/mnt/clips/"}, .remoteDir = "D:\\Clips"};
  node::Config c;
  c.songNames = std::map<std::string, std::string>{{"1", "Own"}};
  c.locked = true;
  c.adminPass = "x";
  node::applyRemote(c, "/mnt/clips/", r, host, 40404);
  EXPECT_EQ(c.nodeName, "Sân khấu");
  EXPECT_EQ(c.group, "crew");
  EXPECT_TRUE(c.agentless && c.useResolume && c.receive && c.copyLocal && c.guestOff);
  EXPECT_EQ(c.resolumeHost, "10.0.0.5");
  EXPECT_EQ(c.resolumeAlt, std::vector<std::string>{"10.0.1.5"});
  EXPECT_EQ(c.resolumePort, 8090);
  ASSERT_FALSE(c.shareLocal.empty());
  EXPECT_EQ(c.shareLocal.front(), "/mnt/clips/");  // the share in use first
  EXPECT_EQ(c.mediaRoot, "/mnt/clips/Cuebolt");
  EXPECT_EQ(c.shareRemote, "D:\\Clips");
  EXPECT_EQ(c.speedLimitMBps, 50);
  EXPECT_EQ(c.manualPeers, std::vector<std::string>{"127.0.0.1:40404"});
  EXPECT_EQ(c.songNames->at("1"), "Own");  // its own names stay
  EXPECT_TRUE(c.locked);                  // its own keys stay
  EXPECT_TRUE(c.adminPass.empty());
  node::applyRemote(c, "", r, host, 40404);
  EXPECT_EQ(c.mediaRoot, "\\\\10.0.0.5\\Clips\\Cuebolt");
}

TEST(Remote, FolderOfAMachineStaysInsideTheHostFolder) {
  struct Case {
    std::string id, folder;
  };
  for (auto& c : std::vector<Case>{{"res-0a1b", "remote-res-0a1b"},
                                   {"..", "remote-__"},
                                   {"../../etc", "remote-______etc"},
                                   {"a/b\\c", "remote-a_b_c"},
                                   {"Sân", "remote-S__n"}}) {
    fs::path p = node::remoteDir("/home/u/.config/Cuebolt", c.id);
    EXPECT_EQ(p, fs::path("/home/u/.config/Cuebolt") / c.folder) << c.id;
  }
}

}  // namespace
}  // namespace cuebolt::test
