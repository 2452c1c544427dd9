// A job's source swapped for a symbolic link after the job was made: the link leads
// to another file of the same size and time (the system's password list, in the
// attack this plays), and nothing of that file may leave the node or land in its
// media folder, whichever way the source is read.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "origin_rig.h"
#include "recv_rig.h"
#include "sys/wide.h"
#include "transfer/download.h"
#include "transfer/sha256.h"

namespace cuebolt::test::swapped {
namespace {

// Makes `decoy` look like `secret` by size and time, as the attacker did.
void sameSizeAndTime(const fs::path& decoy, const fs::path& secret) {
  fs::last_write_time(decoy, fs::last_write_time(secret));
  ASSERT_EQ(fs::file_size(decoy), fs::file_size(secret));
}

// Puts a link to `to` in the place of `at` in one step (ln -sf, then mv -T).
void swapForLink(const fs::path& at, const fs::path& to) {
  auto tmp = at;
  tmp += ".swap";
  fs::create_symlink(to, tmp);
  fs::rename(tmp, at);
  ASSERT_TRUE(fs::is_symlink(at));
}

const std::string kSecret = "root:$6$salt$hash:19000:0:99999:7:::\n";

TEST(SwappedSource, ALinkInTheSourcesPlaceIsNeitherServedNorHashed) {
  OriginRig o;
  TempDir etc;
  auto secret = etc / "shadow";
  writeFileAtomic(secret, kSecret, 0600);
  auto decoy = o.file("clip.mov", std::string(kSecret.size(), 'x'));
  sameSizeAndTime(decoy, secret);
  auto job = o.addJob({decoy});
  swapForLink(decoy, secret);

  auto blob = o.peer("/api/v1/blob/" + job + "/0");
  EXPECT_EQ(blob.status, 409);
  EXPECT_EQ(blob.body.find("root:"), std::string::npos) << "the linked file was served";
  // (read as JSON only when it is a refusal: a served file is no JSON)
  if (blob.status == 409) {
    EXPECT_EQ(blob.json()["error"], "file gốc đã thay đổi");
  }
  // The hash answer is the one place that reads the whole file without a check of
  // its own: it says the source changed, and never gives the linked file's hash.
  auto hash = o.peer("/api/v1/hash/" + job + "/0?wait=2").json();
  EXPECT_EQ(hash["ready"], false) << hash.dump();
  EXPECT_EQ(hash["err"], "file gốc đã thay đổi");
  EXPECT_NE(hash["hash"], transfer::sha256Hex(kSecret));

  // The file itself back in place is served again: only the link was refused.
  fs::remove(decoy);
  writeFileAtomic(decoy, std::string(kSecret.size(), 'x'));
  sameSizeAndTime(decoy, secret);
  EXPECT_EQ(o.peer("/api/v1/blob/" + job + "/0").body, std::string(kSecret.size(), 'x'));
}

TEST(SwappedSource, TheOriginsOwnCopyRefusesALinkInTheSourcesPlace) {
  RecvRig rig;
  TempDir outside, etc;
  auto secret = etc / "shadow";
  writeFileAtomic(secret, kSecret, 0600);
  auto src = outside / "a.mov";
  writeFileAtomic(src, std::string(kSecret.size(), 'x'));
  auto job = rig.job(rig.self, rig.n->port(), {{"a.mov", static_cast<int64_t>(kSecret.size()), "Show"}}, true,
                     "05.03.2026 09h07p");
  rig.n->store().with(job.id, [&](node::JobRec& r) { r.src = {sys::utf8FromPath(src)}; });
  swapForLink(src, secret);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "error")) << rig.item(job.id, 0).msg;
  EXPECT_EQ(rig.item(job.id, 0).msg, "file gốc đã bị xoá hoặc thay đổi: " + src.string());
  auto landed = rig.media / "Show 05.03.2026 09h07p" / "a.mov";
  EXPECT_FALSE(fs::exists(landed)) << readFile(landed);
}

TEST(SwappedSource, ACopyNeverFollowsALinkAtItsSource) {
  TempDir d;
  writeFileAtomic(d / "shadow", kSecret, 0600);
  fs::create_symlink(d / "shadow", d / "a.mov");
  EXPECT_THROW(transfer::copyLocal(Context::background(), d / "a.mov", d / "copy.mov", nullptr, {}), Error);
  EXPECT_FALSE(fs::exists(d / "copy.mov"));
}

// A source the user chose through a link is recorded as the file the link names:
// the job still sends it, and a link swapped in later is refused all the same.
TEST(SwappedSource, AFileChosenThroughALinkIsRecordedAsTheFileItNames) {
  OriginRig o;
  auto real = o.file("real.mov", "real bytes");
  auto link = o.src.path() / "chosen.mov";
  fs::create_symlink(real, link);
  node::JobRequest req;
  req.paths = {sys::utf8FromPath(link)};
  req.copy = true;
  req.self = true;  // the node receives it itself: no other machine is needed
  node::Job job = o.n->jobs().createJob(req);
  auto src = o.n->store().srcPath(job.id, 0);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->path, sys::utf8FromPath(fs::canonical(real)));
  EXPECT_EQ(o.peer("/api/v1/blob/" + job.id + "/0").body, "real bytes");
}

}  // namespace
}  // namespace cuebolt::test::swapped
