// Landing folders that are symbolic links (the MinGW runtime's std::filesystem makes
// no links on Windows).
#include <gtest/gtest.h>

#include "base/error.h"
#include "naming_fixture.h"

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

}  // namespace
}  // namespace cuebolt::node
