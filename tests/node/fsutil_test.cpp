/*
 * Checks the file helpers whose results do not hinge on POSIX path syntax or symbolic links:
 * cleaning and shortening names, matching a file's size, printing sizes, making folders and
 * placing the staging folder. The name and size tests are tables of literal cases, while the file
 * and folder tests work on real entries in a temporary folder. Each test builds what it needs, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "harness/harness.h"
#include "node/common/fsutil.h"

namespace cuebolt::node {
namespace {

TEST(FsUtil, SafeName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a:b?c.mov", "a_b_c.mov"},
      {R"(<>:"/\|?*)", "_________"},
      {"name. ", "name"},           // trailing dot and blank dropped
      {"  x \t", "x _"},             // the tab becomes "_" before the trim
      {"a\tb", "a_b"},               // control characters become "_"
      {"...", "file"},               // only dots
      {"", "file"},
      {"\u00a0Bài hát 1\u3000", "Bài hát 1"},  // Unicode white space trimmed, letters kept
      {"..", "file"},
      {"a . .", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(FsUtil, FileOK) {
  auto dir = fs::temp_directory_path() / ("cbt-fsutil-" + newId());
  fs::create_directories(dir);
  {
    // The temporary stream closes at the end of this statement, so all 5 bytes are in the file
    // before fileOK reads its size.
    std::ofstream(dir / "f") << "12345";
  }
  EXPECT_TRUE(fileOK(dir / "f", 5));
  EXPECT_FALSE(fileOK(dir / "f", 4));
  // Size 0 is asked for so that a missing file cannot pass as an empty one.
  EXPECT_FALSE(fileOK(dir / "missing", 0));
  EXPECT_FALSE(fileOK(dir, 4096));  // a folder, whatever its size
  EXPECT_FALSE(fileOK(dir, 0));
  EXPECT_FALSE(fileOK("", 0));
  fs::remove_all(dir);
}

// The unit is chosen from the exact byte count before rounding: 1048575 is one byte short of a
// megabyte, so it prints as "1024 KB" and not "1.0 MB".
TEST(FsUtil, Human) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // whole kilobytes, rounded
      {1048575, "1024 KB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(FsUtil, FitNameCutsAtACharacterAndKeepsTheExtension) {
  EXPECT_EQ(fitName("short.mov"), "short.mov");
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "ệ";  // 3 bytes each
  const std::string cut = fitName(stem + ".mov", 100);
  EXPECT_LE(cut.size(), 100u);
  // 29 whole letters, the mark of the whole stem, then the extension.
  EXPECT_TRUE(startsWith(cut, stem.substr(0, 87) + "~")) << cut;
  EXPECT_TRUE(endsWith(cut, ".mov")) << cut;
  // Of 100 bytes, the mark takes 7 ("~" and six more) and ".mov" takes 4. The 89 left hold 29
  // three-byte letters, 87 bytes, so the name ends at 98 rather than splitting a letter.
  EXPECT_EQ(cut.size(), 87u + 7u + 4u) << cut;
  EXPECT_NE(fitName(stem + "x.mov", 100), cut) << "a name that differs past the cut is cut to another";
  EXPECT_EQ(fitName(std::string(50, 'a') + "." + std::string(60, 'x'), 40).size(), 40u)
      << "an extension too long to keep is cut with the rest";
}

TEST(FsUtil, MakeDirsMakesTheMissingParentsAndNamesWhereItStopped) {
  test::TempDir d;
  const fs::path deep = d.path() / "a" / "b" / "c";
  // makeDirs returns something that tests false on success, and otherwise the failed call, its
  // path and the errno value.
  EXPECT_FALSE(makeDirs(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(makeDirs(deep, 0755)) << "a folder that is there is left as it is";
  { std::ofstream(d.path() / "file") << "x"; }
  auto below = makeDirs(d.path() / "file" / "sub", 0755);
  ASSERT_TRUE(below);
  EXPECT_STREQ(below->call, "mkdir");
  EXPECT_EQ(fs::path(below->path), d.path() / "file" / "sub");
  EXPECT_NE(below->err, 0);
  auto itself = makeDirs(d.path() / "file", 0755);
  ASSERT_TRUE(itself);
  EXPECT_STREQ(itself->call, "mkdir");
  EXPECT_EQ(itself->err, ENOTDIR) << "a file where the folder should be";
}

TEST(FsUtil, StagingDirIsInsideTheMediaFolder) {
  EXPECT_EQ(stagingDir("/media/show"), fs::path("/media/show/.Cuebolt-staging"));
  EXPECT_TRUE(isUnder(stagingDir("/media/show") / "batch", "/media/show"));
}

}  // namespace
}  // namespace cuebolt::node
