#include <gtest/gtest.h>

#include <fstream>

#include "base/ids.h"
#include "node/fsutil.h"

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

TEST(FsUtil, IsUnder) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/m", "/m", true},               // the root itself
      {"/m/", "/m", true},
      {"/m/a/b.mov", "/m", true},
      {"/m/a/b.mov", "/m/", true},
      {"/m//a/./b", "/m", true},
      {"/media/x", "/m", false},        // a sibling whose name begins with the root's
      {"/mx", "/m", false},
      {"/m/a", "", false},              // an empty root holds nothing
      {"/m/../etc/passwd", "/m", false},
      {"/m/a/../b", "/m", false},       // a ".." never counts, even one that stays inside
      {"a/b", "a", true},
      {"a/b", "/a", false},             // relative against absolute
      {"/", "/", true},
      {"/x", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnder(c.path, c.root), c.want) << c.path << " under " << c.root;
}

TEST(FsUtil, FileOK) {
  auto dir = fs::temp_directory_path() / ("cbt-fsutil-" + newId());
  fs::create_directories(dir);
  {
    std::ofstream(dir / "f") << "12345";
  }
  EXPECT_TRUE(fileOK(dir / "f", 5));
  EXPECT_FALSE(fileOK(dir / "f", 4));
  EXPECT_FALSE(fileOK(dir / "missing", 0));
  EXPECT_FALSE(fileOK(dir, 4096));  // a folder, whatever its size
  EXPECT_FALSE(fileOK(dir, 0));
  EXPECT_FALSE(fileOK("", 0));
  fs::remove_all(dir);
}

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

TEST(FsUtil, StagingDirIsInsideTheMediaFolder) {
  EXPECT_EQ(stagingDir("/media/show"), fs::path("/media/show/.Cuebolt-staging"));
  EXPECT_TRUE(isUnder(stagingDir("/media/show") / "batch", "/media/show"));
}

}  // namespace
}  // namespace cuebolt::node
