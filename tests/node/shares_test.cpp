#include "node/remote/shares.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "sys/mounts.h"

namespace cuebolt::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder holding the mount points of a fixed mount table: the share
// Clips of 10.0.0.5 on z and of 10.0.1.5 on y, Media of nas on n, Shows of 10.0.0.5
// on shows. The process-wide table is reloaded from it.
class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"z/Show", "y/Show", "n", "shows/Tour/Song1", "shows/Tour/dirclip.mov"})
      fs::create_directories(tmp / d);
    for (auto f : {"shows/a.mov", "shows/c.mov", "shows/Tour/b.mov", "shows/Tour/Song1/a.mov"})
      std::ofstream(tmp / f) << "x";
    std::string table = tmp.path().string() + "/z=//10.0.0.5/Clips;" + tmp.path().string() +
                        "/y=//10.0.1.5/Clips;" + tmp.path().string() + "/n=//nas/Media;" +
                        tmp.path().string() + "/shows=//10.0.0.5/Shows";
    ::setenv("BOLTCUE_TEST_MOUNTS", table.c_str(), 1);
    sys::systemMounts().forget();
  }
  void TearDown() override {
    setShareProbeHook(nullptr);
    ::unsetenv("BOLTCUE_TEST_MOUNTS");
    sys::systemMounts().forget();
  }
  std::string p(const std::string& rel) const { return (tmp / rel).string(); }
  size_t entries(const std::string& rel) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp / rel), fs::directory_iterator()));
  }

  test::TempDir tmp;
};

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return "";
}

TEST_F(Shares, ShareListAddsTheOtherAddressesAndMountsOfTheSameShare) {
  struct Case {
    const char* why;
    std::vector<std::string> hosts, share, want;
  } cases[] = {
      {"UNC share of one of the hosts: every host", {"10.0.0.5", "10.0.1.5"}, {"\\\\10.0.0.5\\Clips"},
       {"\\\\10.0.0.5\\Clips", "\\\\10.0.1.5\\Clips"}},
      {"host not among the machine's: no alternatives", {"10.0.0.5"}, {"\\\\nas\\Media"}, {"\\\\nas\\Media"}},
      {"forward slashes: as typed and in backslash form", {"10.0.0.5", "10.0.1.5"}, {"//10.0.0.5/Clips/x"},
       {"//10.0.0.5/Clips/x", "\\\\10.0.0.5\\Clips\\x", "\\\\10.0.1.5\\Clips\\x"}},
      {"host differing in case only is not listed twice", {"NAS"}, {"\\\\nas\\Media"}, {"\\\\nas\\Media"}},
      {"mounted folder: the other mount of the share with the same rest", {"10.0.0.5", "10.0.1.5"},
       {p("z/Show")}, {p("z/Show"), p("y/Show")}},
      {"mount of a host the machine does not have: nothing added", {"10.0.0.5"}, {p("z/Show")}, {p("z/Show")}},
      {"UNC without a share part is taken as it is", {"h"}, {"\\\\h"}, {"\\\\h"}},
  };
  for (const auto& c : cases) {
    RemoteRes r;
    r.hosts = c.hosts;
    r.share = c.share;
    EXPECT_EQ(shareList(r), c.want) << c.why;
  }
}

TEST_F(Shares, ShareKindFollowsTheSubnetOfTheHost) {
  netx::Iface lan{.name = "eth0", .label = "eth0", .kind = "ethernet", .ip = *netx::IPAddr::parse("10.0.0.2"),
                  .net = netx::IPNet{*netx::IPAddr::parse("10.0.0.0"), *netx::IPAddr::parse("255.255.255.0")}};
  struct Case {
    std::string path, host, kind;
  } cases[] = {
      {"\\\\10.0.0.5\\Clips", "10.0.0.5", "ethernet"},
      {"//10.0.0.5/Clips", "10.0.0.5", "ethernet"},
      {"\\\\10.0.1.5\\Clips", "10.0.1.5", "other"},  // no local subnet holds it
      {p("z/Show"), "10.0.0.5", "ethernet"},         // the host of the mount
      {"/srv/local", "", "other"},                   // not a share at all
      {"\\\\localhost\\x", "localhost", "other"},    // resolved, on no subnet here
  };
  for (const auto& c : cases) {
    auto k = shareKind(c.path, {lan});
    EXPECT_EQ(k.host, c.host) << c.path;
    EXPECT_EQ(k.kind, c.kind) << c.path;
  }
}

TEST_F(Shares, ShareStateJSONKeepsItsKeyOrderAndOmitsEmptyTexts) {
  EXPECT_EQ(dumpJSON(toOJson(ShareState{.path = "\\\\h\\s", .host = "h", .kind = "ethernet", .ok = false, .err = "x"})),
            R"({"path":"\\\\h\\s","host":"h","kind":"ethernet","ok":false,"err":"x"})");
  ShareState bare{.path = "/m", .kind = "other", .ok = true};
  EXPECT_EQ(dumpJSON(toOJson(bare)), R"({"path":"/m","kind":"other","ok":true})");
  ShareState back;
  fromJSON(parseJSON(dumpJSON(toOJson(bare))), back);
  EXPECT_EQ(back, bare);
}

TEST_F(Shares, ProbesTellFoldersFilesAndMissingPathsApartAndLeaveNothingBehind) {
  std::ofstream(tmp / "file") << "x";
  for (auto probe : {&writable, &statDir}) {
    EXPECT_EQ(errorOf([&] { probe(p("z/Show"), kShareProbeLimit); }), "");
    EXPECT_EQ(errorOf([&] { probe("\\\\10.0.1.5\\Clips\\Show", kShareProbeLimit); }), "");  // through the mount
    EXPECT_EQ(errorOf([&] { probe(p("file"), kShareProbeLimit); }), "không phải thư mục");
    EXPECT_EQ(errorOf([&] { probe(p("gone"), kShareProbeLimit); }), "No such file or directory");
  }
  EXPECT_EQ(entries("z/Show"), 0u);
  EXPECT_EQ(entries("y/Show"), 0u);
  if (::geteuid() != 0) {  // root writes into a read-only folder anyway
    ::chmod(p("n").c_str(), 0555);
    EXPECT_EQ(errorOf([&] { writable(p("n"), kShareProbeLimit); }), "Permission denied");
    EXPECT_EQ(errorOf([&] { statDir(p("n"), kShareProbeLimit); }), "");
    ::chmod(p("n").c_str(), 0755);
  }
}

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

TEST(SharePaths, SplitAndRejoinInTheStyleOfTheClipPath) {
  EXPECT_EQ(splitAnyPath("\\\\h\\s\\.\\a//b\\"), (std::vector<std::string>{"h", "s", "a", "b"}));
  EXPECT_EQ(splitAnyPath("D:/x\\y"), (std::vector<std::string>{"D:", "x", "y"}));
  struct Case {
    std::string like;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"\\\\nas\\media\\a.mov", {"nas", "media"}, "\\\\nas\\media"},
      {"//nas/media/a.mov", {"nas", "media"}, "\\\\nas\\media"},
      {"D:\\Shows\\a.mov", {"D:"}, "D:\\"},
      {"D:\\Shows\\Tour\\a.mov", {"D:", "Shows"}, "D:\\Shows"},
      {"/Users/stage/a.mov", {"Users", "stage"}, "/Users/stage"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinRoot(c.like, c.parts), c.want) << c.like;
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

}  // namespace
}  // namespace cuebolt::node
