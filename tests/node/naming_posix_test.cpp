// Landing on POSIX file systems: folders that are symbolic links (the MinGW runtime's
// std::filesystem makes no links on Windows), Linux's path length (4096 bytes), and
// a share reached through the folder it is mounted on (Windows opens \\host\share
// itself).
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "naming_fixture.h"
#include "sys/mounts.h"

namespace cuebolt::node {
namespace {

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
  // The stem's beginning, then "~" and six digits of the whole stem's mark.
  EXPECT_TRUE(startsWith(stem, name.substr(0, name.size() - 4 - 7))) << name;
  EXPECT_EQ(name[name.size() - 4 - 7], '~') << name;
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



}  // namespace
}  // namespace cuebolt::node
