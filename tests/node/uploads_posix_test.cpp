// Uploads into a staging folder holding symbolic links (the MinGW runtime's
// std::filesystem makes no links on Windows).
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "uploads_fixture.h"

namespace cuebolt::test {
namespace {

TEST_F(UploadsTest, LinksInTheStagingFolderAreNeverFollowed) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  writeFileAtomic(outside / "victim.txt", "keep me", 0644);
  fs::create_directories(staging / "Drop c");

  // A batch folder that is a link: nothing is written through it.
  fs::create_directory_symlink(outside, staging / "Drop b");
  auto viaBatch = upload(queryOf({{"name", "a.mov"}, {"batch", "b"}}), "data");
  EXPECT_EQ(viaBatch.status, 400) << viaBatch.body;
  EXPECT_FALSE(fs::exists(outside / "a.mov"));
  EXPECT_FALSE(fs::exists(outside / "a.mov.cbtpart"));

  // A partial file that is a link: a resume neither cuts nor writes its target.
  fs::create_symlink(outside / "victim.txt", staging / "Drop c" / "a.mov.cbtpart");
  EXPECT_EQ(part(queryOf({{"name", "a.mov"}, {"batch", "c"}})).json()["have"], 0);
  auto viaPartial = upload(queryOf({{"name", "a.mov"}, {"batch", "c"}, {"offset", "2"}}), "XXXX");
  EXPECT_EQ(viaPartial.status, 409) << viaPartial.body;
  EXPECT_EQ(readFile(outside / "victim.txt"), "keep me");
}

}  // namespace
}  // namespace cuebolt::test
