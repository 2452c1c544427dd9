// Shares reached through the folders the mount table names. On Linux a UNC path
// (\\host\share\...) is reached below the mount of its share, and a folder is a
// share only while it is a mount point in the table. Windows opens UNC paths itself
// and mounts shares on drive roots only, so none of this holds there.
#include "node/shares/shares.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "fake_origin.h"
#include "recv_rig.h"
#include "shares_fixture.h"
#include "sys/mounts.h"
#include "transfer/fileio.h"

namespace cuebolt::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Shares, AnUnmountedOrClimbingSharePathIsNeverProbed) {
  std::atomic<int> probes{0};
  setShareProbeHook([&probes](const std::string&) { ++probes; });
  EXPECT_EQ(errorOf([&] { statDir("\\\\10.9.9.9\\Clips\\Show", kShareProbeLimit); }),
            "thư mục chia sẻ \\\\10.9.9.9\\Clips chưa được gắn (mount) vào máy này");
  // "..": under no share, whichever folder it would reach.
  for (auto path : {"\\\\10.0.0.5\\Clips\\..\\Shows", "//10.0.0.5/Clips/Show/../../Shows/Tour"}) {
    EXPECT_NE(errorOf([&] { writable(path, kShareProbeLimit); }).find("\"..\""), std::string::npos) << path;
    EXPECT_THROW(onDisk(path), Error) << path;
  }
  EXPECT_EQ(probes.load(), 0);
  EXPECT_EQ(onDisk("\\\\10.0.0.5\\clips\\Show\\a.mov"), p("z/Show/a.mov"));
  EXPECT_EQ(onDisk("/srv/x/../y"), "/srv/x/../y");  // a local path is not a share's to judge
}

TEST_F(Shares, AHungFolderCostsItsLimitAndHoldsOneProbe) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  setShareProbeHook([gate, started](const std::string&) {
    ++*started;
    gate.wait();
  });
  auto t0 = Clock::now();
  EXPECT_EQ(errorOf([&] { writable(p("z/Show"), 1s); }),
            "thư mục không trả lời sau 1 giây (mạng / ổ chia sẻ bị ngắt?)");
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  // Callers that come while the probe hangs wait on it, they start no other.
  std::vector<std::thread> callers;
  std::atomic<int> late{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (errorOf([&] { writable("\\\\10.0.0.5\\Clips\\Show", 200ms); }) ==
          "thư mục không trả lời sau 0 giây (mạng / ổ chia sẻ bị ngắt?)")
        ++late;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(late.load(), 4);
  EXPECT_EQ(errorOf([&] { statDir(p("z/Show"), 200ms); }), "thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?)");
  EXPECT_EQ(started->load(), 2);  // one write probe, one stat probe
  // Once the folder answers, the hung probe ends by itself and leaves no file.
  setShareProbeHook(nullptr);
  release->set_value();
  EXPECT_EQ(errorOf([&] { writable(p("z/Show"), kShareProbeLimit); }), "");
  EXPECT_EQ(entries("z/Show"), 0u);
}

TEST_F(Shares, GuessRemoteDirVotesForTheLongestTailFoundInTheShare) {
  const std::string root = "\\\\10.0.0.5\\Shows";
  struct Case {
    const char* why;
    std::vector<std::string> clips;
    std::string localRoot, want;
  } cases[] = {
      {"one deep clip suffices", {"D:\\Shows\\Tour\\Song1\\a.mov"}, root, "D:\\Shows"},
      {"one clip in the root is not enough", {"D:\\Shows\\a.mov"}, root, ""},
      {"two clips in the root are", {"D:\\Shows\\a.mov", "D:\\Shows\\c.mov"}, root, "D:\\Shows"},
      {"slash paths", {"/Users/stage/Shows/Tour/b.mov"}, root, "/Users/stage/Shows"},
      {"UNC paths", {"\\\\nas\\media\\Tour\\b.mov"}, root, "\\\\nas\\media"},
      {"a folder is not a hit", {"D:\\Shows\\Tour\\dirclip.mov"}, root, ""},
      {"clips outside the share", {"D:\\Other\\x.mov", "D:\\Other\\y.mov"}, root, ""},
      {"equal votes: the longer root",
       {"D:\\Shows\\a.mov", "D:\\Shows\\c.mov", "E:\\Big\\Shows\\a.mov", "E:\\Big\\Shows\\c.mov"}, root,
       "E:\\Big\\Shows"},
      {"most votes win", {"D:\\Shows\\a.mov", "D:\\Shows\\c.mov", "E:\\Long\\Root\\Tour\\Song1\\a.mov"}, root,
       "D:\\Shows"},
      {"a clip path that climbs names no root", {"D:\\Shows\\..\\..\\Tour\\Song1\\a.mov"}, root, ""},
      {"a climbing tail never reaches files outside the share", {"D:\\x\\..\\..\\..\\..\\..\\..\\etc\\hostname"},
       root, ""},
      {"a share not mounted here", {"D:\\Shows\\Tour\\Song1\\a.mov"}, "\\\\10.9.9.9\\Shows", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guessRemoteDir(c.clips, c.localRoot), c.want) << c.why;
}


// A share is there once it is mounted: a UNC path through the mount of its share,
// a folder named by its mount point only while that mount is in the table (the bare
// folder is there before the mount and after an unmount).
TEST_F(Shares, AnItemWaitsOfflineForAShareNotMountedAndGoesOnOnceItIs) {
  fs::create_directories(tmp / "point");
  for (const std::string& share : {std::string("\\\\10.9.9.9\\Clips"), p("point")}) {
    const std::string mountPoint = share == p("point") ? p("point") : p("late");
    AgentlessNode a({share});
    auto job = a.rig.job("origin", 1, {{"a.mov", 1, "", ""}}, false);
    CancelScope scope(Context::background());
    std::atomic<bool> through{false};
    std::string ended;  // why the wait ended other than by the share, if it did
    std::thread waiter([&] {
      try {
        a.rig->waitShare(scope.ctx(), job.id, 0);
        through = true;
      } catch (const std::exception& e) {
        ended = errorText(e);
      }
    });
    const std::string why =
        "không thấy thư mục chia sẻ " + share + " (thư mục chia sẻ " + share + " chưa được gắn (mount) vào máy này)";
    EXPECT_TRUE(a.rig.waitMsg(job.id, 0, "chờ thư mục chia sẻ của máy này — " + why)) << a.rig.item(job.id, 0).msg;
    EXPECT_EQ(a.rig.item(job.id, 0).phase, "offline");
    EXPECT_THROW(a.rig->shareReady(), Error);
    std::this_thread::sleep_for(300ms);  // several more looks
    EXPECT_FALSE(through.load());
    EXPECT_EQ(a.warnings("chờ thư mục chia sẻ: "), 1);  // warned once however long it waits
    // The operator mounts the share: the item goes on.
    fs::create_directories(mountPoint);
    test::setEnv("BOLTCUE_TEST_MOUNTS", mountPoint + "=//10.9.9.9/Clips");
    sys::systemMounts().forget();
    EXPECT_TRUE(test::eventually([&] { return through.load(); }, 5s)) << share;
    scope.cancel();
    waiter.join();
    EXPECT_EQ(ended, "") << share;
    EXPECT_NO_THROW(a.rig->shareReady());
  }
}

TEST_F(Shares, AFileForAnAgentlessNodeWaitsForItsShareAndLandsInItsMount) {
  const std::string bytes(50000, 'c');
  AgentlessNode a({"\\\\10.9.9.9\\Clips"});
  a.rig->cfg().update([](Config& c) { c.mediaRoot = "\\\\10.9.9.9\\Clips\\Cuebolt"; });
  test::FakeOrigin origin(bytes);
  a.rig.knowPeer("origin", "Máy gốc", origin.port());
  auto job = a.rig.job("origin", origin.port(), {{"b.mov", static_cast<int64_t>(bytes.size()), ""}}, true,
                       "05.03.2026 09h07p");
  a.rig->receiver().startItem(job.id, 0);
  ASSERT_TRUE(a.rig.waitPhase(job.id, 0, "offline")) << a.rig.item(job.id, 0).msg;
  EXPECT_NE(a.rig.item(job.id, 0).msg.find("chưa được gắn (mount) vào máy này"), std::string::npos);
  fs::create_directories(tmp / "late");
  test::setEnv("BOLTCUE_TEST_MOUNTS", p("late") + "=//10.9.9.9/Clips");
  sys::systemMounts().forget();
  ASSERT_TRUE(a.rig.waitPhase(job.id, 0, "saved")) << a.rig.item(job.id, 0).msg;
  const fs::path landed = tmp / "late" / "Cuebolt" / "b 05.03.2026 09h07p.mov";
  EXPECT_EQ(a.rig->state().work(job.id, 0).localPath, landed.string());
  EXPECT_EQ(readFile(landed), bytes);
  EXPECT_EQ(a.rig.item(job.id, 0).msg, "đã lưu vào ‹media›");
  // No folder named after the share's network path was made anywhere.
  EXPECT_FALSE(fs::exists("\\\\10.9.9.9\\Clips"));
  EXPECT_FALSE(fs::exists(a.rig.home.path() / "\\\\10.9.9.9\\Clips"));
}

// The share is pulled away under a copy that still finishes into its open file (a
// lazy unmount): the file cannot be found by its path any more. The item waits for
// the share, not ending in an error, and completes from the bytes held there once the
// share is back. It shows its file under the share's path as typed.
TEST_F(Shares, AShareLostMidCopyMakesTheItemWaitForItNotFail) {
  const std::string bytes(60000, 'p');
  AgentlessNode a({"\\\\10.0.0.5\\Clips"});
  a.rig->cfg().update([](Config& c) { c.mediaRoot = "\\\\10.0.0.5\\Clips\\Cuebolt"; });
  a.rig->receiver().receiveTimes().backoff = 50ms;
  test::FakeOrigin origin(bytes);
  a.rig.knowPeer("origin", "Máy gốc", origin.port());
  auto job = a.rig.job("origin", origin.port(), {{"b.mov", static_cast<int64_t>(bytes.size()), ""}}, true,
                       "05.03.2026 09h07p");
  const std::string table = std::getenv("BOLTCUE_TEST_MOUNTS");
  std::atomic<bool> pulled{false};
  transfer::setOpenFault([&](const std::string& path, unsigned flags) {
    // The first look at the finished partial file by its path: the share is gone.
    if (!path.ends_with(".cbtpart") || (flags & transfer::kOpenAccess) != transfer::kOpenRead || pulled.exchange(true)) return 0;
    test::setEnv("BOLTCUE_TEST_MOUNTS", p("n") + "=//nas/Media");
    sys::systemMounts().forget();
    return ENOENT;
  });
  a.rig->receiver().startItem(job.id, 0);
  EXPECT_TRUE(a.rig.waitPhase(job.id, 0, "offline")) << a.rig.item(job.id, 0).phase << ": " << a.rig.item(job.id, 0).msg;
  EXPECT_NE(a.rig.item(job.id, 0).msg.find("chưa được gắn (mount) vào máy này"), std::string::npos);
  transfer::setOpenFault(nullptr);
  test::setEnv("BOLTCUE_TEST_MOUNTS", table);
  sys::systemMounts().forget();
  ASSERT_TRUE(a.rig.waitPhase(job.id, 0, "saved")) << a.rig.item(job.id, 0).msg;
  const fs::path landed = tmp / "z" / "Cuebolt" / "b 05.03.2026 09h07p.mov";
  EXPECT_EQ(readFile(landed), bytes);
  EXPECT_EQ(a.rig.item(job.id, 0).newPath, "\\\\10.0.0.5\\Clips\\Cuebolt\\b 05.03.2026 09h07p.mov");
  EXPECT_EQ(a.rig->state().work(job.id, 0).localPath, landed.string());  // where it was written
}

TEST_F(Shares, ARoutedFileForAnAgentlessNodeIsFetchedFromTheOriginIntoTheRoutesShare) {
  const std::string bytes(40000, 'r');
  AgentlessNode a({"\\\\10.0.0.5\\Clips"});
  a.rig->cfg().update([](Config& c) { c.mediaRoot = "\\\\10.0.0.5\\Clips\\Cuebolt"; });
  test::FakeOrigin origin(bytes);
  a.rig.knowPeer("origin", "Máy gốc", origin.port());
  auto job = a.rig.job("origin", origin.port(), {{"b.mov", static_cast<int64_t>(bytes.size()), ""}}, true, "");
  // The route of an agentless target names a share and no addresses: the other
  // mount of the same share here.
  a.rig->store().with(job.id, [&](JobRec& r) { r.job.routes[a.rig.self] = Route{"ethernet", "", "", "\\\\10.0.1.5\\Clips"}; });
  a.rig->receiver().startItem(job.id, 0);
  ASSERT_TRUE(a.rig.waitPhase(job.id, 0, "saved")) << a.rig.item(job.id, 0).msg;
  const std::string landed = a.rig->state().work(job.id, 0).localPath;
  EXPECT_TRUE(landed.starts_with(p("y/Cuebolt") + "/")) << landed;
  EXPECT_EQ(readFile(landed), bytes);
  bool told = false;  // the log names the share the bytes went into
  for (const auto& l : a.rig->log().since(0, 0))
    told |= l.msg.starts_with("đã nhận b.mov") && l.msg.find("qua LAN (\\\\10.0.1.5\\Clips)") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(Shares, AnAgentlessNodeReachesOnlyPathsOfItsShareAndShowsResolumeItsOwnPath) {
  AgentlessNode a({"\\\\10.0.0.5\\Clips"}, "D:\\Show");
  struct Case {
    std::string path;
    bool here;
  } cases[] = {
      {"\\\\10.0.0.5\\Clips\\Cuebolt\\a.mov", true},
      {p("z/Cuebolt/a.mov"), true},  // the same file through the mount
      {"\\\\10.0.0.5\\Clips\\..\\Other\\a.mov", false},
      {p("z/../y/a.mov"), false},
      {"/etc/hostname", false},
      {"D:\\Show\\a.mov", false},  // Resolume's own form is not a path of this computer
  };
  for (const auto& c : cases) EXPECT_EQ(a.rig->placer().pathHere(c.path), c.here) << c.path;
  // A file landed through the mount is opened by Resolume under its own root.
  EXPECT_EQ(a.rig->res().client().map().toRemote(p("z/Cuebolt/a.mov")), "D:\\Show\\Cuebolt\\a.mov");
  EXPECT_EQ(a.rig->res().detectRemoteDir(Context::background()), "D:\\Show");  // known: no search
}

TEST_F(Shares, AShareMountedWhileTheNodeRunsJoinsItsPathMap) {
  AgentlessNode a({"\\\\10.9.9.9\\Clips"}, "D:\\Show");
  fs::create_directories(tmp / "late");
  EXPECT_FALSE(a.rig->placer().pathHere(p("late/a.mov")));
  test::setEnv("BOLTCUE_TEST_MOUNTS", p("late") + "=//10.9.9.9/Clips");
  sys::systemMounts().forget();
  EXPECT_TRUE(test::eventually([&] { return a.rig->placer().pathHere(p("late/a.mov")); }, 8s));
  EXPECT_EQ(a.rig->res().client().map().toRemote(p("late/a.mov")), "D:\\Show\\a.mov");
}

TEST_F(Shares, DetectRemoteDirStoresWhatTheClipPathsSettleAndNothingElse) {
  Config cfg;
  cfg.agentless = true;
  cfg.shareLocal = {"\\\\10.0.0.5\\Shows"};
  std::vector<std::string> stored, lines, found;
  int reconfigured = 0;
  bool failStore = false;
  std::vector<std::string> clips = {"", "D:\\Shows\\a.mov", "D:\\Shows\\a.mov", "D:\\Shows\\Tour\\b.mov"};
  RemoteDirSearch s{
      .config = [&] { return cfg; },
      .clipPaths = [&] { return clips; },
      .store =
          [&](const std::string& root) {
            if (failStore) throw Error("disk full");
            stored.push_back(root);
          },
      .info = [&](const std::string& m) { lines.push_back(m); },
      .reconfigure = [&] { ++reconfigured; },
      .found = [&](const std::string& root) { found.push_back(root); },
  };
  // The repeated clip counts once; the deep one settles the root.
  EXPECT_EQ(detectRemoteDir(Context::background(), s), "D:\\Shows");
  EXPECT_EQ(stored, std::vector<std::string>{"D:\\Shows"});
  EXPECT_EQ(found, std::vector<std::string>{"D:\\Shows"});
  EXPECT_EQ(reconfigured, 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "đã tìm ra thư mục chia sẻ trên máy này: D:\\Shows (mở ở máy chính: \\\\10.0.0.5\\Shows)"});

  clips = {"D:\\Shows\\a.mov", "D:\\Shows\\a.mov"};  // one shallow clip, twice: no root
  EXPECT_EQ(detectRemoteDir(Context::background(), s), "");
  clips = {"D:\\Shows\\Tour\\b.mov"};
  failStore = true;  // a root that cannot be stored is not handed on
  EXPECT_EQ(detectRemoteDir(Context::background(), s), "");
  CancelScope ended(Context::background());
  ended.cancel();
  failStore = false;
  EXPECT_EQ(detectRemoteDir(ended.ctx(), s), "");
  EXPECT_EQ(found.size(), 1u);

  cfg.shareRemote = "E:\\Typed";  // a root the operator typed is answered as it is
  clips.clear();
  EXPECT_EQ(detectRemoteDir(Context::background(), s), "E:\\Typed");
  EXPECT_EQ(stored.size(), 1u);
}

}  // namespace
}  // namespace cuebolt::node
