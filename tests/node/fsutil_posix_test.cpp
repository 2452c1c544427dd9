// The file helpers on POSIX paths ("/show/a.mov" is no absolute path on Windows) and
// against symbolic links (the MinGW runtime's std::filesystem makes no links on
// Windows).
#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "harness/harness.h"
#include "node/common/fsutil.h"

namespace cuebolt::node {
namespace {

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



}  // namespace
}  // namespace cuebolt::node
