#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "harness/harness.h"
#include "node/common/fsutil.h"
#include "node/receive/naming.h"
#include "sys/mounts.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"

namespace cuebolt::node {
namespace {

// 2026-03-05 09:07:30 in a zone seven hours east of UTC, without daylight saving.
constexpr int64_t kCreated = 1772676450000;
constexpr const char* kStamp = "05.03.2026 09h07p";

// Fixes the local time zone for a test and puts it back afterwards.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    test::setEnv("TZ", "ICT-7");
    ::tzset();
  }
  void TearDown() override {
    if (oldTZ_)
      test::setEnv("TZ", *oldTZ_);
    else
      test::unsetEnv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> oldTZ_;
};

struct TmpDir {
  fs::path path = fs::temp_directory_path() / ("cbt-naming-" + newId());
  TmpDir() { fs::create_directories(path); }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

FileSpec fileSpecOf(const std::string& name, const std::string& data = "new bytes") {
  FileSpec f;
  f.name = name;
  f.size = static_cast<int64_t>(data.size());
  TmpDir d;
  writeFile(d.path / "x", data);
  f.fp = transfer::fingerprint(d.path / "x").fp;
  return f;
}

struct FakeEnv : Landing::Env {
  LandingConfig cfg;
  std::vector<std::string> warnings;
  std::set<std::string> dead;  // folders whose tests fail
  std::vector<std::pair<std::string, Duration>> tested;
  LandingConfig config() override { return cfg; }
  void warn(const std::string& m) override { warnings.push_back(m); }
  void statDir(const std::string& d, Duration limit) override {
    tested.emplace_back(d, limit);
    if (dead.count(d)) throw Error("thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?)");
  }
  void writable(const std::string& d, Duration limit) override {
    tested.emplace_back(d, limit);
    if (dead.count(d)) throw Error("not writable");
  }
  std::string shortErr(const std::exception& e) override { return "short: " + errorText(e); }
};

TEST_F(Naming, StampsAndDatedFoldersAreInLocalTime) {
  EXPECT_EQ(stampOf(kCreated), kStamp);
  EXPECT_EQ(datedFolder(kCreated), "2026-03-05 09.07.30");
  EXPECT_EQ(stampOf(1798736399000), "31.12.2026 23h59p");  // 16:59 in UTC
}

TEST_F(Naming, StampFile) {
  struct Case {
    const char* name;
    const char* stamp;
    const char* want;
  } cases[] = {
      {"30.1 intro.mov", kStamp, "30.1 intro 05.03.2026 09h07p.mov"},
      {"30.1 intro 05.03.2026 09h07p.mov", "06.03.2026 18h30p", "30.1 intro 06.03.2026 18h30p.mov"},  // replaced
      {"intro", kStamp, "intro 05.03.2026 09h07p"},
      {"Song 1.5", kStamp, "Song 1.5 05.03.2026 09h07p"},  // digits after the dot are no extension
      {"clip.mov", "", "clip.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(stampFile(c.name, c.stamp), c.want) << c.name;
}

TEST_F(Naming, RelativeFoldersAndCopyPlaces) {
  EXPECT_EQ(relSegs(" Show / ./ .. //a:b?/ c "), (std::vector<std::string>{"Show", "a_b_", "c"}));
  EXPECT_TRUE(relSegs("").empty());
  // An offered folder 200 deep lands no deeper than a browser upload may.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d" + std::to_string(i) + "/";
  auto segs = relSegs(deep);
  ASSERT_EQ(segs.size(), 10u);
  EXPECT_EQ(segs.back(), "d9");

  struct Case {
    const char* rel;
    const char* stamp;
    const char* folder;
    const char* name;
  } cases[] = {
      {"", kStamp, "/m", "x 05.03.2026 09h07p.mov"},               // no folder: the name carries the stamp
      {"Show/a", kStamp, "/m/Show 05.03.2026 09h07p/a", "x.mov"},  // else the first folder does
      {"Show 01.01.2025 10h00p/a", kStamp, "/m/Show 05.03.2026 09h07p/a", "x.mov"},
      {"Show/a", "", "/m/Show/a", "x.mov"},
  };
  for (const auto& c : cases) {
    FileSpec f;
    f.name = "x.mov";
    f.rel = c.rel;
    auto [folder, name] = copyPlace("/m", c.stamp, f);
    EXPECT_EQ(folder, fs::path(c.folder)) << c.rel;
    EXPECT_EQ(name, c.name) << c.rel;
  }
}

TEST_F(Naming, Reroot) {
  struct Case {
    const char* path;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {R"(\\host\a\songs\x.mov)", R"(\\host\a)", R"(\\host\b)", R"(\\host\b\songs\x.mov)"},
      {R"(\\HOST\A\songs\x.mov)", R"(\\host\a)", "/mnt/b", "/mnt/b/songs/x.mov"},  // roots compare folded
      {R"(\\host\a\x.mov)", R"(\\host\a)", R"(\\host\a)", R"(\\host\a\x.mov)"},      // same root
      {R"(\\host\a\x.mov)", "", R"(\\host\b)", R"(\\host\a\x.mov)"},
      {R"(\\host\c\x.mov)", R"(\\host\a)", R"(\\host\b)", R"(\\host\c\x.mov)"},  // not under from
  };
  for (const auto& c : cases) EXPECT_EQ(reroot(c.path, c.from, c.to), c.want) << c.path;
}

TEST_F(Naming, UniqueNameNumbersTakenNamesAndReusesTheSameFile) {
  TmpDir d;
  NameBook book;
  auto f = fileSpecOf("clip.mov");
  writeFile(d.path / "clip.mov", "different bytes");
  EXPECT_EQ(uniqueName(d.path, "clip.mov", f, book).path, d.path / "clip (2).mov");
  writeFile(d.path / "clip (2).mov", "other");
  fs::create_directories(d.path / "clip (3).mov");  // a folder of that name
  EXPECT_EQ(uniqueName(d.path, "clip.mov", f, book).path, d.path / "clip (4).mov");
  writeFile(d.path / "clip (2).mov", "new bytes");  // the same file is already there
  EXPECT_EQ(uniqueName(d.path, "clip.mov", f, book).path, d.path / "clip (2).mov");

  auto nested = uniqueName(d.path / "a" / "b", "intro", f, book);  // folders are made
  EXPECT_EQ(nested.path, d.path / "a" / "b" / "intro");
  EXPECT_TRUE(fs::is_directory(d.path / "a" / "b"));
}

// A folder made for a landing file is synced into the folder that holds it, so
// the file's whole path outlasts a power cut; a folder already there costs no sync.
TEST_F(Naming, FoldersMadeForALandingFileAreSyncedIntoTheirParents) {
  TmpDir d;
  NameBook book;
  auto f = fileSpecOf("c.mov");
  std::vector<std::string> synced;
  transfer::setFolderSyncHook([&](const std::string& dir) { synced.push_back(dir); });
  uniqueName(d.path / "a" / "b", "c.mov", f, book);
  const std::vector<std::string> made{d.path.string(), (d.path / "a").string()};
  EXPECT_EQ(synced, made);
  synced.clear();
  uniqueName(d.path / "a" / "b", "c.mov", f, book);
  uniqueName(d.path / "a", "d.mov", f, book, true);  // seen there by the caller
  transfer::setFolderSyncHook(nullptr);
  EXPECT_TRUE(synced.empty());
}

TEST_F(Naming, UniqueNameFailures) {
  TmpDir d;
  NameBook book;
  auto f = fileSpecOf("c.mov");
  writeFile(d.path / "file", "x");
  try {
    uniqueName(d.path / "file" / "sub", "c.mov", f, book);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("không tạo được thư mục " + (d.path / "file" / "sub").string() + ": ", 0), 0u)
        << e.text();
  }
  writeFile(d.path / "c.mov", "x");
  for (int i = 2; i <= 999; ++i) writeFile(d.path / ("c (" + std::to_string(i) + ").mov"), "x");
  try {
    uniqueName(d.path, "c.mov", f, book);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "quá nhiều file trùng tên");
  }
}

TEST_F(Naming, NamesTooLongForTheFileSystemAreCutOrRefusedClearly) {
  TmpDir d;
  NameBook book;
  // 3-byte letters, so a cut in the middle of one would leave broken UTF-8.
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "ệ";
  auto f = fileSpecOf(stem + ".mov");
  auto landed = uniqueName(d.path, stem + ".mov", f, book);
  const std::string name = landed.path.filename().string();
  EXPECT_LE(name.size(), 230u);
  EXPECT_TRUE(endsWith(name, ".mov")) << name;
  EXPECT_TRUE(validUTF8(name)) << name;
  EXPECT_TRUE(startsWith(stem, name.substr(0, name.size() - 4)));
  writeFile(landed.path, "other bytes");
  EXPECT_TRUE(endsWith(uniqueName(d.path, stem + ".mov", f, book).path.filename().string(), " (2).mov"))
      << "a cut name still gets its number";

  // A folder so deep that no name fits under it: said so, not "too many files".
  fs::path deep = d.path;
  while (deep.string().size() + 201 <= 3990) deep /= std::string(200, 'd');
  if (deep.string().size() + 1 < 3990) deep /= std::string(3990 - deep.string().size() - 1, 'e');
  try {
    uniqueName(deep, std::string(200, 'n') + ".mov", f, book);
    FAIL() << "a path longer than the system takes was handed out";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("tên file quá dài", 0), 0u) << e.text();
  }
}

TEST_F(Naming, TwoItemsNeverGetTheSameLandingFile) {
  TmpDir d;
  NameBook book;
  auto f = fileSpecOf("clip.mov");
  auto first = uniqueName(d.path, "clip.mov", f, book);
  auto second = uniqueName(d.path, "clip.mov", f, book);  // nothing on disk yet, but the name is held
  EXPECT_EQ(first.path, d.path / "clip.mov");
  EXPECT_EQ(second.path, d.path / "clip (2).mov");
  writeFile(d.path / "clip (2).mov", "new bytes");  // the same file, held by the second item
  EXPECT_EQ(uniqueName(d.path, "clip.mov", f, book).path, d.path / "clip (3).mov");
  first.hold.reset();  // the first transfer ended
  EXPECT_FALSE(book.held(d.path / "clip.mov"));
  EXPECT_EQ(uniqueName(d.path, "clip.mov", f, book).path, d.path / "clip.mov");
}

struct Fixture {
  TmpDir d;
  FakeEnv env;
  NameBook book;
  Landing land{env, book};
  Job job;
  Fixture() {
    env.cfg.nodeId = "me";
    env.cfg.mediaRoot = (d.path / "media").string();
    job.id = "j";
    job.created = kCreated;
    job.stamp = kStamp;
    job.origin.name = "Stage";
  }
  fs::path media() const { return d.path / "media"; }
};

TEST_F(Naming, ReplaceJobFilesLandInTheSongFolderOrBesideTheOldClip) {
  Fixture x;
  auto f = fileSpecOf("30.1 intro.mov");
  f.dir = "30 Intro 01.01.2025 10h00p";  // an older stamp on the folder goes
  auto inMedia = x.media() / "30 Intro" / "30.1 intro 05.03.2026 09h07p.mov";
  EXPECT_EQ(x.land.destPath("", x.job, f).path, inMedia);
  auto songs = x.d.path / "songs";
  fs::create_directories(songs);
  EXPECT_EQ(x.land.destPath(songs.string(), x.job, f).path, inMedia);  // beside only when asked

  x.env.cfg.saveBeside = true;
  EXPECT_EQ(x.land.destPath(songs.string(), x.job, f).path, songs / "30.1 intro 05.03.2026 09h07p.mov");
  ASSERT_FALSE(x.env.tested.empty());
  EXPECT_EQ(x.env.tested.back(), std::make_pair(songs.string(), Duration(std::chrono::seconds(4))));

  x.env.dead.insert(songs.string());
  EXPECT_EQ(x.land.destPath(songs.string(), x.job, f).path, inMedia);
  EXPECT_EQ(x.env.warnings,
            (std::vector<std::string>{"không lưu được cạnh file cũ (not writable) — lưu vào thư mục update"}));
}

TEST_F(Naming, JobsWithoutAStampLandInADatedFolder) {
  Fixture x;
  x.job.stamp = "";
  auto f = fileSpecOf("30.1 intro.mov");
  f.dir = "30 Intro";
  auto inMedia = x.media() / "2026-03-05 09.07.30 - Stage" / "30 Intro" / "30.1 intro.mov";
  EXPECT_EQ(x.land.destPath("", x.job, f).path, inMedia);

  x.env.cfg.saveBeside = true;
  auto old = x.d.path / "songs";
  EXPECT_EQ(x.land.destPath(old.string(), x.job, f).path, old / "Cuebolt 2026-03-05 09.07.30" / "30.1 intro.mov");

  writeFile(x.d.path / "blocked", "a file where the folder would go");
  EXPECT_EQ(x.land.destPath((x.d.path / "blocked").string(), x.job, f).path, inMedia);
  ASSERT_EQ(x.env.warnings.size(), 1u);
  EXPECT_TRUE(startsWith(x.env.warnings[0], "không lưu được cạnh file cũ (")) << x.env.warnings[0];
  EXPECT_TRUE(endsWith(x.env.warnings[0], ") — lưu vào thư mục media")) << x.env.warnings[0];
}

TEST_F(Naming, CopyJobFilesKeepTheirFolderTree) {
  Fixture x;
  x.job.copy = true;
  auto f = fileSpecOf("clip.mov");
  f.rel = "Show/a";
  EXPECT_EQ(x.land.copyDest(x.job, f).path, x.media() / "Show 05.03.2026 09h07p" / "a" / "clip.mov");
  f.rel = "";
  EXPECT_EQ(x.land.copyDest(x.job, f).path, x.media() / "clip 05.03.2026 09h07p.mov");

  x.job.stamp = "";  // a job without a stamp uses its folder name, "file" when empty
  f.rel = "Show/a";
  EXPECT_EQ(x.land.copyDest(x.job, f).path, x.media() / "file" / "Show" / "a" / "clip.mov");
  x.job.folder = "2026-03-05 09.07.30 - Stage";
  EXPECT_EQ(x.land.copyDest(x.job, f).path, x.media() / "2026-03-05 09.07.30 - Stage" / "Show" / "a" / "clip.mov");
}

TEST_F(Naming, ALinkedLandingFolderIsNeverWrittenThrough) {
  Fixture x;
  x.job.copy = true;
  auto elsewhere = x.d.path / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(x.media());
  fs::create_directory_symlink(elsewhere, x.media() / "Show 05.03.2026 09h07p");
  auto f = fileSpecOf("clip.mov");
  f.rel = "Show/a";
  EXPECT_THROW(x.land.copyDest(x.job, f), Error);
  EXPECT_FALSE(fs::exists(elsewhere / "a")) << "nothing is made through the link";

  // The same for a replace job's song folder.
  fs::create_directory_symlink(elsewhere, x.media() / "30 Intro");
  auto g = fileSpecOf("30.1 intro.mov");
  g.dir = "30 Intro";
  EXPECT_THROW(x.land.destPath("", x.job, g), Error);
}

TEST_F(Naming, AgentlessMachinesLandInTheirShare) {
  Fixture x;
  auto share = (x.d.path / "share").string();
  x.job.routes["me"] = Route{"ethernet", "", "", share};
  EXPECT_EQ(x.land.mediaRoot(x.job), x.media());  // the share counts only on an agentless node
  x.env.cfg.agentless = true;
  EXPECT_EQ(x.land.mediaRoot(x.job), fs::path(share) / "Cuebolt");
  auto f = fileSpecOf("clip.mov");
  EXPECT_EQ(x.land.destPath("", x.job, f).path, fs::path(share) / "Cuebolt" / "clip 05.03.2026 09h07p.mov");

  x.env.dead.insert(share);
  try {
    x.land.copyDest(x.job, f);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(),
              "thư mục chia sẻ " + share + " không trả lời (short: thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?))");
  }
  EXPECT_EQ(x.env.tested.back(), std::make_pair(share, Duration(std::chrono::seconds(4))));

  // Paths as the agentless machine sees them are moved onto the share.
  x.job.routes["me"].share = R"(\\host\media)";
  x.env.cfg.shareLocal = {R"(E:\Other)", R"(D:\Media)"};
  EXPECT_EQ(x.land.viaRoute(R"(D:\Media\songs)", x.job), R"(\\host\media\songs)");
  EXPECT_EQ(x.land.viaRoute(R"(F:\elsewhere)", x.job), R"(F:\elsewhere)");
  x.env.cfg.agentless = false;
  EXPECT_EQ(x.land.viaRoute(R"(D:\Media\songs)", x.job), R"(D:\Media\songs)");
}

TEST_F(Naming, AShareRouteLandsInTheMountOfItsShare) {
  Fixture x;
  const fs::path mount = x.d.path / "mnt";
  fs::create_directories(mount);
  test::setEnv("BOLTCUE_TEST_MOUNTS", mount.string() + "=//10.0.0.5/Clips");
  sys::systemMounts().forget();
  x.env.cfg.agentless = true;
  x.job.routes["me"] = Route{"ethernet", "", "", R"(\\10.0.0.5\Clips)"};
  auto f = fileSpecOf("clip.mov");
  // The path stays the share's text up to the landing; the file goes to the mount.
  EXPECT_EQ(x.land.mediaRoot(x.job), fs::path(R"(\\10.0.0.5\Clips)") / "Cuebolt");
  EXPECT_EQ(x.land.destPath("", x.job, f).path, mount / "Cuebolt" / "clip 05.03.2026 09h07p.mov");
  EXPECT_TRUE(fs::is_directory(mount / "Cuebolt"));
  // A share this computer has not mounted: a clear error, and nothing is made.
  x.job.routes["me"].share = R"(\\10.9.9.9\Clips)";
  try {
    x.land.copyDest(x.job, f);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"(thư mục chia sẻ \\10.9.9.9\Clips chưa được gắn (mount) vào máy này)");
  }
  test::unsetEnv("BOLTCUE_TEST_MOUNTS");
  sys::systemMounts().forget();
}

TEST_F(Naming, NamesFromAPeersJobNeverLeaveTheMediaFolder) {
  Fixture x;
  x.job.stamp = "../../evil";
  x.job.folder = "../..";
  x.job.origin.name = "../../x";
  auto f = fileSpecOf("../../../etc/passwd");
  f.dir = "..";
  f.rel = "../../x/../y";
  std::vector<fs::path> got = {x.land.destPath("", x.job, f).path, x.land.copyDest(x.job, f).path};
  x.job.stamp = "";
  got.push_back(x.land.destPath("", x.job, f).path);
  got.push_back(x.land.copyDest(x.job, f).path);
  for (const auto& p : got) EXPECT_TRUE(isUnder(p, x.media())) << p;

  // The old clip's folder comes from the video software: one that climbs is not used.
  x.env.cfg.saveBeside = true;
  x.job.stamp = kStamp;
  auto beside = x.land.destPath((x.d.path / "songs" / ".." / "..").string(), x.job, f).path;
  EXPECT_TRUE(isUnder(beside, x.media())) << beside;
  EXPECT_EQ(x.env.warnings.size(), 1u);
}

}  // namespace
}  // namespace cuebolt::node
