// Media files for the pages, against symbolic links in and out of the media folder
// (the MinGW runtime's std::filesystem makes no links on Windows), and from a share
// reached through the folder it is mounted on (Windows opens \\host\share itself).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "media_fixture.h"
#include "node/state/store.h"
#include "origin_rig.h"
#include "sys/mounts.h"

namespace cuebolt::test {
namespace {

TEST(Media, ServesOnlyWhatThisNodeKeepsOrRecorded) {
  OriginRig o;
  const std::string self = o.n->id();
  const fs::path media = o.n->cfg().get().mediaRoot;
  fs::create_directories(media);
  writeFileAtomic(media / "in.mp4", "inside", 0644);
  auto outside = o.file("30.2 Verse.mov", "outside bytes");
  auto other = o.file("30.3 Other.mov", "other bytes");
  auto secret = o.file("notes.txt", "not media");
  auto status = [&](const std::string& path) { return get(o.port(), "/ui/media?path=" + q(path)); };

  struct Case {
    const char* why;
    std::string path;
    int status;
  } refusals[] = {
      {"outside every allowed place", outside.string(), 403},
      {"not a media file, even under the media folder", (media / "x.txt").string(), 403},
      {"a relative path", "in.mp4", 403},
      {"climbing out of the media folder", (media / ".." / fs::relative(outside, media.parent_path())).string(), 403},
      {"empty", "", 403},
      {"missing under the media folder", (media / "gone.mp4").string(), 404},
      {"a folder with a media name", (media / "dir.mov").string(), 404},
      {"a media name linked to a file that is no media", (media / "x.mov").string(), 403},
      {"a media name linked out of the media folder", (media / "y.mov").string(), 403},
      {"a folder linked out of the media folder", (media / "out" / "30.2 Verse.mov").string(), 403},
  };
  fs::create_directories(media / "dir.mov");
  fs::create_symlink(secret, media / "x.mov");
  fs::create_symlink(other, media / "y.mov");
  fs::create_directory_symlink(outside.parent_path(), media / "out");
  fs::create_symlink(media / "in.mp4", media / "inner.mov");
  for (const auto& c : refusals) {
    auto r = status(c.path);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.json()["error"], c.status == 403 ? "không xem được file này" : "file không còn trên máy") << c.why;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << c.why;
  }
  EXPECT_EQ(status(secret.string()).status, 403);
  // The cleaned path is the one opened.
  auto cleaned = status((media / "." / "sub" / ".." / "in.mp4").string());
  EXPECT_EQ(cleaned.status, 200);
  EXPECT_EQ(cleaned.body, "inside");
  // A link that stays inside the media folder leads to a file that is served anyway.
  EXPECT_EQ(status((media / "inner.mov").string()).body, "inside");

  // A peer posts an item state under its own id that names a file of this machine:
  // that does not make the file servable.
  const std::string peer = "feedfacecafebeef";
  node::JobRec rec;
  rec.job.id = newId();
  rec.job.origin.id = "0123456789abcdef";
  rec.job.targets = {node::NodeRef{peer, "B"}, node::NodeRef{self, "A"}};
  node::FileSpec f;
  f.name = "30.3 Other.mov";
  f.size = 11;
  rec.job.files = {f};
  ASSERT_TRUE(o.n->store().add(rec));
  Json forged = Json::array({Json{{"job", rec.job.id},
                                  {"node", peer},
                                  {"idx", 0},
                                  {"item", Json{{"phase", "done"}, {"seq", 5}, {"new", other.string()},
                                                {"old", Json::array({Json{{"pos", "L1·C1"}, {"path", outside.string()}}})}}}}});
  Call post;
  post.method = "POST";
  post.target = "/api/v1/events";
  post.headers = {{"X-Cbt-Group", o.group()}, {"X-Cbt-From", peer}, {"Content-Type", "application/json"}};
  post.body = forged.dump();
  ASSERT_EQ(request(o.port(), post).status, 200);
  auto merged = o.n->store().getItem(rec.job.id, peer, 0);
  ASSERT_TRUE(merged && merged->newPath == other.string()) << "the peer's state was not taken in";
  EXPECT_EQ(status(other.string()).status, 403);
  EXPECT_EQ(status(outside.string()).status, 403);

  // This node's own item state names the file: now it is served.
  o.n->store().with(rec.job.id, [&](node::JobRec& r) {
    r.states[self].resize(1);
    r.states[self][0].newPath = other.string();
  });
  auto own = status(other.string());
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "other bytes");

  // A job of this node names the file as its source: served from then on, also by
  // a name that differs only in its spelling of the same path.
  o.addJob({outside});
  auto named = status(outside.string());
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, "outside bytes");
  EXPECT_EQ(named.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(status(outside.parent_path().string() + "//./" + outside.filename().string()).status, 200);
  fs::remove(outside);
  EXPECT_EQ(status(outside.string()).json()["error"], "file không còn trên máy");

  // The peer route answers the same to a peer of the group, and no one else.
  Call peerCall;
  peerCall.target = "/api/v1/media?path=" + q(media / "in.mp4");
  peerCall.headers = {{"X-Cbt-Group", o.group()}, {"X-Cbt-From", peer}};
  EXPECT_EQ(request(o.port(), peerCall).body, "inside");
  peerCall.headers = {{"X-Cbt-Group", "other"}};
  EXPECT_EQ(request(o.port(), peerCall).status, 403);
}

TEST(Media, AgentlessNodeServesOnlyItsShares) {
  OriginRig o;
  auto share = o.src.path() / "share";
  fs::create_directories(share);
  writeFileAtomic(share / "a.mov", "shared", 0644);
  auto elsewhere = o.file("b.mov", "elsewhere");
  o.addJob({elsewhere, share / "a.mov"});
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q(elsewhere)).status, 200);
  o.n->cfg().update([&](node::Config& c) {
    c.agentless = true;
    c.shareLocal = {share.string()};
  });
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q(elsewhere)).status, 403);
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q(share / "a.mov")).body, "shared");
  // A share named by its network path is reached through its mount.
  test::setEnv("BOLTCUE_TEST_MOUNTS", share.string() + "=//10.0.0.5/Clips");
  cuebolt::sys::systemMounts().forget();
  o.n->cfg().update([&](node::Config& c) { c.shareLocal = {"\\\\10.0.0.5\\Clips"}; });
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q(share / "a.mov")).body, "shared");
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q(elsewhere)).status, 403);
  // Items show the file by the share's network path, as typed: the same file.
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q("\\\\10.0.0.5\\Clips\\a.mov")).body, "shared");
  EXPECT_EQ(get(o.port(), "/ui/media?path=" + q("\\\\10.0.0.5\\Clips\\..\\b.mov")).status, 403);
  test::unsetEnv("BOLTCUE_TEST_MOUNTS");
  cuebolt::sys::systemMounts().forget();
}


}  // namespace
}  // namespace cuebolt::test
