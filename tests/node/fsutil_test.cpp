#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "base/ids.h"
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

TEST(FsUtil, OutsideTextBecomesThePathThatIsOpenedOrIsRefused) {
  struct Case {
    const char* why;
    std::string in, want;  // want "!" = refused
  } cases[] = {
      {"plain", "/show/a.mov", "/show/a.mov"},
      {"blanks around", "  /show/a.mov \u3000", "/show/a.mov"},
      {"dots and doubled separators resolved by name", "/show/./x//../a.mov", "/show/a.mov"},
      {"trailing separator", "/show/folder/", "/show/folder"},
      {"root", "/", "/"},
      {"empty", "   ", ""},
      {"NUL cutting the path short", std::string("/home/u/config.json") + '\0' + "/../show/a.mov", "!"},
      {"line feed", "/show/a\n.mov", "!"},
      {"escape", "/show/\x1b[2Ja.mov", "!"},
      {"DEL", "/show/a\x7f.mov", "!"},
      {"C1 control", "/show/a\u0085.mov", "!"},
      {"tab inside", "/show/a\tb.mov", "!"},
      {"letters beyond ASCII", "/show/Bài hát ệ.mov", "/show/Bài hát ệ.mov"},
  };
  for (const auto& c : cases) {
    if (c.want != "!") {
      EXPECT_EQ(outsidePath(c.in), c.want) << c.why;
      EXPECT_EQ(outsidePath(outsidePath(c.in)), outsidePath(c.in)) << c.why << ": cleaning twice changes nothing";
      continue;
    }
    try {
      outsidePath(c.in);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400) << c.why;
      EXPECT_EQ(e.text(), kControlInPath) << c.why;
    }
    EXPECT_THROW(outsideName(c.in), Error) << c.why;
  }
  EXPECT_EQ(outsideName("  Sân khấu "), "Sân khấu");
}

TEST(FsUtil, FitNameCutsAtACharacterAndKeepsTheExtension) {
  EXPECT_EQ(fitName("short.mov"), "short.mov");
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "ệ";  // 3 bytes each
  const std::string cut = fitName(stem + ".mov", 100);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_EQ(cut, stem.substr(0, 96) + ".mov");  // 32 whole letters, then the extension
  EXPECT_EQ(fitName(std::string(50, 'a') + "." + std::string(60, 'x'), 40), std::string(40, 'a'))
      << "an extension too long to keep is cut with the rest";
}

TEST(FsUtil, LinkFreeBelowRefusesALinkAnywhereBelowTheRoot) {
  test::TempDir d;
  const fs::path root = d.path() / "media";
  fs::create_directories(root / "batch" / "sub");
  { std::ofstream(root / "batch" / "sub" / "a.mov") << "x"; }
  fs::create_directories(d.path() / "elsewhere");
  fs::create_directory_symlink(d.path() / "elsewhere", root / "batch" / "link");
  { std::ofstream(d.path() / "elsewhere" / "b.mov") << "x"; }
  EXPECT_TRUE(linkFreeBelow(root, root / "batch" / "sub" / "a.mov"));
  EXPECT_TRUE(linkFreeBelow(root, root));
  EXPECT_FALSE(linkFreeBelow(root, root / "batch" / "link" / "b.mov")) << "through a link";
  EXPECT_FALSE(linkFreeBelow(root, root / "batch" / "link")) << "the link itself";
  EXPECT_FALSE(linkFreeBelow(root, root / "batch" / "gone.mov")) << "not there";
  EXPECT_FALSE(linkFreeBelow(root, d.path() / "elsewhere" / "b.mov")) << "outside the root";
}

// A landing folder is made only when the walk that checks it for links did not see
// every entry there as a folder.
TEST(FsUtil, NoLinkBelowTellsWhetherTheWholePathIsFoldersAlready) {
  test::TempDir d;
  const fs::path root = d.path() / "media";
  fs::create_directories(root / "batch" / "sub");
  { std::ofstream(root / "batch" / "a.mov") << "x"; }
  fs::create_directories(d.path() / "elsewhere");
  fs::create_directory_symlink(d.path() / "elsewhere", root / "batch" / "link");
  struct Case {
    fs::path path;
    bool ok, folders;
  };
  const Case cases[] = {
      {root / "batch" / "sub", true, true},
      {root / "batch" / "new" / "deeper", true, false},  // to be made
      {root / "batch" / "a.mov", true, false},           // a file: making a folder there fails
      {root, true, false},                               // the root is not looked at
      {root / "batch" / "link", false, false},
      {root / "batch" / "link" / "x", false, false},
      {d.path() / "elsewhere", false, false},
  };
  for (const auto& c : cases) {
    bool folders = !c.folders;
    EXPECT_EQ(noLinkBelow(root, c.path, &folders), c.ok) << c.path;
    EXPECT_EQ(folders, c.folders) << c.path;
  }
}

TEST(FsUtil, StagingDirIsInsideTheMediaFolder) {
  EXPECT_EQ(stagingDir("/media/show"), fs::path("/media/show/.Cuebolt-staging"));
  EXPECT_TRUE(isUnder(stagingDir("/media/show") / "batch", "/media/show"));
}

}  // namespace
}  // namespace cuebolt::node
