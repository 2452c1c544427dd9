// The guest rules on POSIX paths ("/show/media" is no absolute path on Windows), and
// against what only a POSIX file system makes in a guest batch: symbolic links and
// named pipes (neither Wine nor the MinGW runtime makes them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_fixture.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

// Each request starts from an acceptable one and breaks one rule or more. The files and links they
// name really exist, but for the one meant to be missing, so a refusal cannot come from a path
// that was never made.
TEST_F(GuestRulesTest, OnlyFilesTheGuestUploadedItself) {
  auto outside = guestFile();
  outside.paths = {(staging / "Drop 0930" / "30.1 Intro.mov").string()};
  auto folder = guestFile();
  folder.paths = {(batch / "sub").string()};
  auto missing = guestFile();
  // The first path stays valid: one bad path refuses the whole request rather than being dropped
  // from it.
  missing.paths.push_back((batch / "gone.mov").string());
  auto link = guestFile();
  // The link lies in the guest's batch and leads to a regular file, so neither its place nor the
  // type of its target gives it away; the rule has to look at the link itself or at where it
  // leads.
  ASSERT_EQ(::symlink((staging / "Drop 0930" / "30.1 Intro.mov").c_str(), (batch / "link.mov").c_str()), 0);
  link.paths = {(batch / "link.mov").string()};
  auto pipe = guestFile();
  // Opening a pipe for reading blocks until something writes to it, so a rule that opened the file
  // to check it would hang here instead of refusing.
  ASSERT_EQ(::mkfifo((batch / "fifo.mov").c_str(), 0644), 0);
  pipe.paths = {(batch / "fifo.mov").string()};
  // Links already on disk: a folder inside a batch, and a whole batch folder, that
  // lead to the operator's uploads.
  ASSERT_EQ(::symlink((staging / "Drop 0930").c_str(), (batch / "sub link").c_str()), 0);
  auto throughFolderLink = guestFile();
  throughFolderLink.paths = {(batch / "sub link" / "30.1 Intro.mov").string()};
  // The name starts like a guest batch, so a check by name alone would let it pass.
  const fs::path linkedBatch = staging / sys::pathFromUtf8("Khách gửi linked");
  ASSERT_EQ(::symlink((staging / "Drop 0930").c_str(), linkedBatch.c_str()), 0);
  auto inLinkedBatch = guestFile();
  inLinkedBatch.paths = {(linkedBatch / "30.1 Intro.mov").string()};
  auto linkedCopyRoot = guestFile();
  linkedCopyRoot.copy = true;
  // The path is still the guest's own upload, so the refusal comes from the root.
  linkedCopyRoot.root = linkedBatch.string();
  auto pinned = guestFile();
  pinned.pin = Pin{1, 2};
  pinned.root = "/elsewhere";  // the pin is looked at first
  auto dropRoot = guestFile();
  // The same root is accepted at the end of this test, where the request is a copy job.
  dropRoot.root = batch.string();  // a root is for copy jobs only
  auto copyRootElsewhere = guestFile();
  copyRootElsewhere.copy = true;
  copyRootElsewhere.root = (staging / "Drop 0930").string();

  struct Case {
    JobRequest req;
    std::string want;
    const char* why;
  } cases[] = {
      {pinned, "chọn ô clip rồi bấm Thay file", "pinned job"},
      {outside, "chỉ gửi được file vừa tải lên", "operator's upload"},
      {folder, "chỉ gửi được file vừa tải lên", "folder inside a guest batch"},
      {missing, "chỉ gửi được file vừa tải lên", "second path does not exist"},
      {link, "chỉ gửi được file vừa tải lên", "link to a file outside"},
      {pipe, "chỉ gửi được file vừa tải lên", "pipe"},
      {dropRoot, "chỉ gửi được file vừa tải lên", "root on a drop job"},
      {copyRootElsewhere, "chỉ gửi được file vừa tải lên", "copy root outside the guest batches"},
      {throughFolderLink, "chỉ gửi được file vừa tải lên", "a folder link inside the batch"},
      {inLinkedBatch, "chỉ gửi được file vừa tải lên", "a batch folder that is a link"},
      {linkedCopyRoot, "chỉ gửi được file vừa tải lên", "a copy root that is a link"},
  };
  for (auto& c : cases) {
    // guestRules changes the request in place, so the state before the call has to be kept to show
    // that a refusal left the targets alone.
    JobRequest before = c.req;
    EXPECT_EQ(guestRules(cfg, world, c.req), c.want) << c.why;
    EXPECT_FALSE(c.req.guest) << c.why << ": a refused request stays as it was";
    EXPECT_EQ(c.req.targets, before.targets) << c.why;
  }

  // The accepted counterpart: the guest's file, its own batch as root, and the copy flag.
  auto copy = guestFile();
  copy.copy = true;
  copy.root = batch.string();
  EXPECT_EQ(guestRules(cfg, world, copy), "");
}

// The test makes none of these folders, so the answer has to come from the text of the paths. A
// batch folder counts directly under the media folder or directly under its staging folder, and no
// deeper.
TEST(GuestBatch, TheBatchFolderItselfOrWhatLiesInside) {
  const fs::path root = "/show/media";
  struct Case {
    std::string path;
    // With `folder` true the question is whether the path is a batch folder itself, with false
    // whether it lies inside one, so the same path can give opposite answers.
    bool folder, want;
    const char* why;
  } cases[] = {
      {"/show/media/.Cuebolt-staging/Khách gửi 0930", true, true, "batch folder in staging"},
      {"/show/media/.Cuebolt-staging/Khách gửi 0930/", true, true, "trailing separator"},
      {"/show/media/Khách gửi 0930", true, true, "batch folder right in the media folder"},
      {"/show/media/.Cuebolt-staging/Khách gửi 0930/a.mov", true, false, "a file is no batch folder"},
      {"/show/media/.Cuebolt-staging/Khách gửi 0930/a.mov", false, true, "file inside"},
      {"/show/media/.Cuebolt-staging/Khách gửi 0930/x/y/a.mov", false, true, "any depth"},
      {"/show/media/.Cuebolt-staging/Khách gửi 0930", false, false, "the folder is not inside itself"},
      {"/show/media/.Cuebolt-staging/Gửi 0930/a.mov", false, false, "operator batch"},
      {"/show/media/.Cuebolt-staging/Khách thay 0930/a.mov", false, false, "slot upload batch"},
      {"/show/media/.Cuebolt-staging/Khách gửi", true, false, "prefix without its space"},
      {"/show/media/.Cuebolt-staging", true, false, "staging alone"},
      {"/show/media/a.mov", false, false, "media folder"},
      {"/show/media", true, false, "root itself"},
      {"/show/other/.Cuebolt-staging/Khách gửi 1/a.mov", false, false, "another root"},
      {"/show/media/.Cuebolt-staging/Khách gửi 1/../../a.mov", false, false, "climbs out after cleaning"},
      {"/show/media//.Cuebolt-staging/./Khách gửi 1//a.mov", false, true, "doubled separators and dots"},
      {"/show/media/x/Khách gửi 1/a.mov", false, false, "batch prefix deeper down"},
      {"/show/media/.Cuebolt-staging/.Cuebolt-staging/Khách gửi 1/a.mov", false, false, "staging only once"},
      {"show/media/Khách gửi 1/a.mov", false, false, "relative path against an absolute root"},
  };
  // Paths are compared after cleaning: `Khách gửi 1/../../a.mov` under staging goes up past the
  // batch and past staging, ends as `/show/media/a.mov`, and is therefore outside.
  for (const auto& c : cases) EXPECT_EQ(guestBatch(root, c.path, c.folder), c.want) << c.why;
  EXPECT_TRUE(guestBatch("/show/media/", "/show/media/Khách gửi 1/a.mov", false)) << "root with a separator";
}


}  // namespace
}  // namespace cuebolt::node
