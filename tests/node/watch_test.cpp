#include "node/jobs/watch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/common/records.h"

namespace cuebolt::node {
namespace {

using cuebolt::test::TempDir;

// The node as the watch folder sees it, with a clock the test moves.
struct WatchedNode : Watcher::Mediator {
  Config cfg;
  std::vector<JobRequest> jobs;
  std::string failWith;
  int statusMarks = 0;
  Clock::time_point t = Clock::now();
  Config config() override { return cfg; }
  std::string createJob(const JobRequest& req) override {
    if (!failWith.empty()) throw Error(failWith);
    jobs.push_back(req);
    return req.label;
  }
  void statusChanged() override { ++statusMarks; }
  std::string clockText() override { return "09:07:00"; }
  Clock::time_point now() override { return t; }
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.cfg.watchEnabled = true;
    node.cfg.watchPath = "  " + dir.path().string() + " ";
    node.cfg.mediaRoot = (dir / "media").string();
    node.cfg.nodeName = "Máy A";
  }
  // One look every 2 s, as the task does.
  void looks(int n) {
    for (int i = 0; i < n; ++i) {
      node.t += 2s;
      w.look();
    }
  }
  void put(const std::string& rel, const std::string& data = "clip") {
    fs::create_directories((dir / rel).parent_path());
    writeFileAtomic(dir / rel, data);
  }
  TempDir dir;
  WatchedNode node;
  Watcher w{node};
};

// Standing still is no end while the writer holds the file open; its close is.
TEST_F(WatchTest, AFileOpenForWritingWaitsForItsCloseHoweverLongItStandsStill) {
  looks(1);
  std::ofstream f(dir / "rec.mov", std::ios::binary);
  f << "the first half";
  f.flush();
  looks(8);
  EXPECT_TRUE(node.jobs.empty()) << "sent while its writer still held it";
  f.close();
  looks(3);
  ASSERT_EQ(node.jobs.size(), 1u);
  EXPECT_EQ(node.jobs[0].paths, std::vector<std::string>{(dir / "rec.mov").string()});
}

TEST_F(WatchTest, FilesPresentAtTheStartStayAndNewOnesLeaveTogetherOnceSettled) {
  put("old.mov");
  looks(1);
  EXPECT_EQ(w.status().files, 1);
  EXPECT_EQ(w.status().path, dir.path().string());
  put("30.1 Intro.mov");
  put("sub/31.2 Outro.mp4");
  put("notes.txt");
  looks(2);  // seen, then stable once: not ready yet
  EXPECT_TRUE(node.jobs.empty());
  looks(3);  // stable twice: ready; the batch leaves once it is more than 3 s old
  ASSERT_EQ(node.jobs.size(), 1u);
  std::vector<std::string> want = {(dir / "30.1 Intro.mov").string(), (dir / "sub" / "31.2 Outro.mp4").string()};
  EXPECT_EQ(node.jobs[0].paths, want);
  EXPECT_EQ(node.jobs[0].label, "Thư mục theo dõi");
  EXPECT_FALSE(node.jobs[0].copy);
  EXPECT_EQ(w.status().last, "09:07:00 — Thư mục theo dõi");
  looks(5);
  EXPECT_EQ(node.jobs.size(), 1u);  // unchanged files are not sent again

  put("30.1 Intro.mov", "new render");  // changed content and size: sent again
  looks(5);
  ASSERT_EQ(node.jobs.size(), 2u);
  EXPECT_EQ(node.jobs[1].paths, std::vector<std::string>{(dir / "30.1 Intro.mov").string()});
}

TEST_F(WatchTest, HiddenFoldersAndTheMediaFolderAreNotScanned) {
  looks(1);
  put(".staging/a.mov");
  put("media/received.mov");
  put("b.mov");
  looks(6);
  ASSERT_EQ(node.jobs.size(), 1u);
  EXPECT_EQ(node.jobs[0].paths, std::vector<std::string>{(dir / "b.mov").string()});
  EXPECT_EQ(w.status().files, 1);
}

TEST_F(WatchTest, LockedBoxHoldsTheBatchAndAFailedJobIsNotRetried) {
  looks(1);
  node.cfg.lockDrop = true;
  put("a.mov");
  put("b.mov");
  put("c.mov");
  looks(6);
  EXPECT_TRUE(node.jobs.empty());
  EXPECT_EQ(w.status().last,
            "chờ 3 file — ô “Thả vào Resolume” đang khoá — mở khoá trên Máy A rồi gửi lại");
  int marks = node.statusMarks;
  looks(2);
  EXPECT_EQ(node.statusMarks, marks);  // same text: no new mark
  node.cfg.lockDrop = false;
  looks(1);
  ASSERT_EQ(node.jobs.size(), 1u);
  EXPECT_EQ(node.jobs[0].paths.size(), 3u);

  node.failWith = "không có máy nhận";
  put("d.mov");
  looks(6);
  EXPECT_EQ(w.status().last, "lỗi: không có máy nhận");
  node.failWith.clear();
  looks(6);
  EXPECT_EQ(node.jobs.size(), 1u);
}

TEST_F(WatchTest, MissingFolderAndSwitchingOffForgetWhatWasSeen) {
  node.cfg.watchPath = (dir / "nope").string();
  looks(1);
  EXPECT_EQ(w.status().err, "không mở được thư mục");
  EXPECT_TRUE(w.status().enabled);
  node.cfg.watchPath = dir.path().string();
  looks(1);
  put("a.mov");
  looks(1);
  node.cfg.watchEnabled = false;  // off, then on again: a new baseline
  looks(1);
  EXPECT_FALSE(w.status().enabled);
  node.cfg.watchEnabled = true;
  looks(6);
  EXPECT_TRUE(node.jobs.empty());
}

}  // namespace
}  // namespace cuebolt::node
