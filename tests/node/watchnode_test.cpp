// The watch folder of a running node sends a settled file as a drop-box job.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "node/jobs/watchnode.h"
#include "origin_rig.h"

namespace cuebolt::test {
namespace {

TEST(WatchFolder, ASettledFileBecomesAJobOfTheDropBox) {
  OriginRig o;
  TempDir watched;
  o.n->cfg().update([&](node::Config& c) {
    c.watchEnabled = true;
    c.watchPath = watched.path().string();
  });
  // The first look takes what is there as already sent.
  ASSERT_TRUE(eventually([&] { return o.n->watch().status().enabled; }, 10s));
  writeFileAtomic(watched / "5.1 Intro.mov", "new clip", 0644);
  ASSERT_TRUE(eventually([&] { return !o.n->store().views("", 0).empty(); }, 30s));
  auto views = o.n->store().views("", 0);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].job.label, "Thư mục theo dõi");
  ASSERT_EQ(views[0].job.files.size(), 1u);
  EXPECT_EQ(views[0].job.files[0].name, "5.1 Intro.mov");
  EXPECT_FALSE(views[0].job.copy);
  ASSERT_TRUE(eventually([&] { return !o.n->watch().status().last.empty(); }, 10s));
  auto last = o.n->watch().status().last;
  EXPECT_NE(last.find(" — Thư mục theo dõi"), std::string::npos) << last;
}


// A writer that pauses with its file still open: the size and time stand still for
// longer than a settled file waits, yet nothing leaves until the writer closes the
// file, and then the whole file leaves once.
TEST(WatchFolder, AFileHeldOpenThroughAPauseLeavesOnlyWholeAfterItsWriterCloses) {
  OriginRig o;
  TempDir watched;
  o.n->cfg().update([&](node::Config& c) {
    c.watchEnabled = true;
    c.watchPath = watched.path().string();
  });
  ASSERT_TRUE(eventually([&] { return o.n->watch().status().enabled; }, 10s));
  const std::string half(4 << 20, 'a');
  {
    std::ofstream f(watched / "stallclip.mov", std::ios::binary);
    f.write(half.data(), static_cast<std::streamsize>(half.size()));
    f.flush();
    // Six looks of the folder: a file closed at this size would have left by now.
    std::this_thread::sleep_for(12s);
    EXPECT_TRUE(o.n->store().views("", 0).empty()) << "a half-written file was sent during its writer's pause";
    f.write(half.data(), static_cast<std::streamsize>(half.size()));
  }
  ASSERT_TRUE(eventually([&] { return !o.n->store().views("", 0).empty(); }, 30s));
  auto views = o.n->store().views("", 0);
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(views[0].job.files.size(), 1u);
  EXPECT_EQ(views[0].job.files[0].name, "stallclip.mov");
  EXPECT_EQ(views[0].job.files[0].size, int64_t(8) << 20);
}

}  // namespace
}  // namespace cuebolt::test
