#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <tuple>

#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "harness/harness.h"
#include "naming_fixture.h"
#include "node/common/fsutil.h"
#include "node/receive/naming.h"
#include "sys/mounts.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"

namespace cuebolt::node {
namespace {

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

// Names as long as another system allows: the base name gives up bytes, the stamp
// and the extension stay, and names that differ only past the cut stay apart.
TEST_F(Naming, LongNamesKeepTheirStampAndStayApart) {
  std::string letters;
  for (int i = 0; i < 90; ++i) letters += "ệ";  // 270 bytes of 3-byte letters
  const std::string ascii(240, 'a');
  TmpDir d;
  NameBook book;
  // The third pair was received before: its old stamp gives way to the new one.
  for (const auto& [tail1, tail2, base] : {std::tuple{" cảnh 1.mov", " cảnh 2.mov", letters},
                                           std::tuple{" cảnh 1.mov", " cảnh 2.mov", ascii},
                                           std::tuple{" 1 04.03.2026 08h00p.mov", " 2 04.03.2026 08h00p.mov", ascii}}) {
    const std::string one = stampFile(base + tail1, kStamp);
    const std::string two = stampFile(base + tail2, kStamp);
    for (const auto& name : {one, two}) {
      EXPECT_LE(name.size(), kNameBytesMax) << name;
      EXPECT_TRUE(endsWith(name, std::string(" ") + kStamp + ".mov")) << name;
      EXPECT_TRUE(validUTF8(name)) << name;
      EXPECT_EQ(name.find("08h00p"), std::string::npos) << "one stamp only: " << name;
    }
    EXPECT_NE(one, two);
    EXPECT_EQ(stampFile(base + tail1, kStamp), one) << "the same name, the same landing name";
    // Both land under their own names, neither numbered.
    auto a = uniqueName(d.path, one, fileSpecOf(one), book);
    writeFile(a.path, "one");
    auto b = uniqueName(d.path, two, fileSpecOf(two), book);
    EXPECT_EQ(a.path.filename().string(), one);
    EXPECT_EQ(b.path.filename().string(), two);
  }
  // A name that fits is left whole.
  EXPECT_EQ(stampFile(std::string(200, 'b') + ".mov", kStamp), std::string(200, 'b') + " " + kStamp + ".mov");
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
