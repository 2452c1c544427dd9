// A job's origin receiving its own files: used where they lie, copied, or linked
// from the staging folder.
#include <gtest/gtest.h>

#include "base/files.h"
#include "recv_rig.h"
#include "transfer/sha256.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {

// A job of this node that it receives itself, with one source file.
node::Job ownJob(RecvRig& rig, const fs::path& src, bool copy, const std::string& rel = "") {
  // Read when the job is made, so a later change to the file leaves the job with the old size.
  const auto size = static_cast<int64_t>(fs::file_size(src));
  auto job = rig.job(rig.self, rig.n->port(), {{sys::utf8FromPath(src.filename()), size, rel}}, copy, "05.03.2026 09h07p");
  // The source path is set on the stored record, not passed to rig.job; a job made without this
  // step has no source to find.
  rig.n->store().with(job.id, [&](node::JobRec& r) { r.src = {sys::utf8FromPath(src)}; });
  return job;
}

TEST(OwnCopy, AFileInsideTheMediaFolderIsUsedWhereItLies) {
  RecvRig rig;
  auto src = rig.media / "Show" / "a.mov";
  fs::create_directories(src.parent_path());
  writeFileAtomic(src, "bytes");
  // Copying is asked for, but a file already under the media folder stays put: its new path is the
  // source path and the work is marked inPlace.
  auto job = ownJob(rig, src, true);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  EXPECT_EQ(rig.item(job.id, 0).msg, "đã lưu vào " + nativePath("‹media›/Show"));
  EXPECT_EQ(rig.item(job.id, 0).newPath, src.string());
  auto w = rig.n->state().work(job.id, 0);
  EXPECT_TRUE(w.inPlace);
  EXPECT_TRUE(w.verified);
  EXPECT_EQ(w.localPath, src.string());
}

TEST(OwnCopy, AFileElsewhereIsCopiedAndAStagedUploadIsLinked) {
  RecvRig rig;
  TempDir outside;
  auto src = outside / "a.mov";
  writeFileAtomic(src, "outside bytes");
  auto copied = ownJob(rig, src, true, "Show");
  rig.n->receiver().startItem(copied.id, 0);
  ASSERT_TRUE(rig.waitPhase(copied.id, 0, "saved")) << rig.item(copied.id, 0).msg;
  // With a relative folder the stamp goes on the folder and the file keeps its name; without one,
  // as for b.mov below, it goes on the file name.
  auto dest = rig.media / "Show 05.03.2026 09h07p" / "a.mov";
  EXPECT_EQ(readFile(dest), "outside bytes");
  EXPECT_FALSE(fs::equivalent(dest, src));
  // After a copy the hash is known for both paths, source and destination.
  EXPECT_EQ(rig.n->state().knownHash(dest), transfer::sha256Hex("outside bytes"));
  EXPECT_EQ(rig.n->state().knownHash(src), transfer::sha256Hex("outside bytes"));
  EXPECT_FALSE(rig.n->state().work(copied.id, 0).inPlace);

  auto staged = rig.n->receiver().stagingDir() / sys::pathFromUtf8("Gửi 0503") / "b.mov";
  fs::create_directories(staged.parent_path());
  writeFileAtomic(staged, "uploaded");
  // Deliberately not the real digest: finding "cafe" on the landed file below shows that the noted
  // hash was carried over, not computed from the bytes.
  rig.n->state().noteHash(staged, "cafe");
  auto linked = ownJob(rig, staged, true);
  rig.n->receiver().startItem(linked.id, 0);
  ASSERT_TRUE(rig.waitPhase(linked.id, 0, "saved")) << rig.item(linked.id, 0).msg;
  auto landed = rig.media / "b 05.03.2026 09h07p.mov";
  EXPECT_TRUE(fs::equivalent(landed, staged));  // no byte was copied
  // Progress still reports the full size, the 8 bytes of "uploaded", though the file was only
  // linked.
  EXPECT_EQ(rig.item(linked.id, 0).done, 8);
  EXPECT_EQ(rig.n->state().knownHash(landed), "cafe");
}

TEST(OwnCopy, AMissingOrChangedSourceFailsTheItem) {
  RecvRig rig;
  TempDir outside;
  auto src = outside / "a.mov";
  writeFileAtomic(src, "12345");
  auto job = ownJob(rig, src, true);
  // The job recorded 5 bytes and the file now has 3, so the item must fail instead of saving
  // different content.
  writeFileAtomic(src, "123");
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "error"));
  EXPECT_EQ(rig.item(job.id, 0).msg, "file gốc đã bị xoá hoặc thay đổi: " + src.string());

  // Built without ownJob, so no source path is recorded, which gives a different message from a
  // changed file.
  auto none = rig.job(rig.self, rig.n->port(), {{"x.mov", 1, ""}}, true);
  rig.n->receiver().startItem(none.id, 0);
  ASSERT_TRUE(rig.waitPhase(none.id, 0, "error"));
  EXPECT_EQ(rig.item(none.id, 0).msg, "không tìm thấy file gốc");
}

TEST(OwnReplace, TheOriginUsesItsOwnFileInPlaceUnlessToldToCopyIt) {
  // A new rig for each pass, because copyLocal is set while the node's config is being built.
  for (bool copyLocal : {false, true}) {
    SCOPED_TRACE(copyLocal);
    RecvRig rig([&](node::Config& c) { c.copyLocal = copyLocal; });
    TempDir outside;
    auto src = outside / "30.1 intro.mov";
    writeFileAtomic(src, "clip");
    auto job = ownJob(rig, src, false);
    rig.n->receiver().startItem(job.id, 0);
    // A replace job ends in "done", where the copy jobs above end in "saved".
    ASSERT_TRUE(rig.waitPhase(job.id, 0, "done")) << rig.item(job.id, 0).msg;
    auto w = rig.n->state().work(job.id, 0);
    EXPECT_EQ(w.inPlace, !copyLocal);
    // The stamp goes before the last extension only: the dot in "30.1" is part of the name.
    EXPECT_EQ(w.localPath, copyLocal ? (rig.media / "30.1 intro 05.03.2026 09h07p.mov").string() : src.string());
    EXPECT_EQ(readFile(w.localPath), "clip");
  }
}

}  // namespace
}  // namespace cuebolt::test
