// The file helpers against symbolic links (the MinGW runtime's std::filesystem makes
// no links on Windows).
#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace cuebolt::node
