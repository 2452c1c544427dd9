// What a copy job is made of when its folder holds a symbolic link (the MinGW
// runtime's std::filesystem makes no links on Windows).
#include <gtest/gtest.h>

#include "expand_fixture.h"
#include "harness/harness.h"
#include "node/jobs/expand.h"

namespace cuebolt::test {
namespace {

TEST(Expand, CopyJobsKeepTheFolderTree) {
  TempDir d;
  auto show = d / "Show";
  touch(show / "A" / "x.mov");
  touch(show / "y.mov");
  touch(show / "Thumbs.db");
  touch(show / "notes.txt");
  touch(show / ".git" / "HEAD");
  fs::create_symlink(show / "y.mov", show / "link.mov");
  auto byRel = [](const node::ExpandedCopy& ex) {
    std::vector<std::string> out;
    for (auto& f : ex.files) out.push_back(f.rel + "|" + fs::path(f.path).filename().string());
    return out;
  };
  // Without a root the chosen folder's own name begins every relative folder.
  auto plain = node::expandCopy({show.string()}, "");
  EXPECT_EQ(byRel(plain), (std::vector<std::string>{"Show|notes.txt", "Show|y.mov", "Show/A|x.mov"}));
  // With a root, relative to it; a chosen file gets its folder only then.
  auto rooted = node::expandCopy({(show / "A").string(), (show / "y.mov").string()}, show.string());
  EXPECT_EQ(byRel(rooted), (std::vector<std::string>{"|y.mov", "A|x.mov"}));
  auto loose = node::expandCopy({(show / "y.mov").string()}, "");
  EXPECT_EQ(byRel(loose), (std::vector<std::string>{"|y.mov"}));
  auto outside = node::expandCopy({(show / "A").string()}, (d / "Other").string());
  EXPECT_EQ(byRel(outside), (std::vector<std::string>{"|x.mov"})) << "a folder outside the root has none";
}

}  // namespace
}  // namespace cuebolt::test
