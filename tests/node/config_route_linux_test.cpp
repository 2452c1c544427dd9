// A media folder typed as a share's network path on Linux: reached through the
// share's mount, or refused, never made as a folder of that literal name.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "sys/mounts.h"

namespace cuebolt::test {
namespace {

TEST(ConfigRouteLinux, AShareAsMediaFolderIsItsMountOrRefused) {
  setEnv("BOLTCUE_QUIET", "1");
  TempDir d;
  const fs::path mount = d / "mnt";
  fs::create_directories(mount);
  setEnv("BOLTCUE_TEST_MOUNTS", mount.string() + "=//nas/media");
  sys::systemMounts().forget();
  auto n = createNode(d.path().string(), false, freePort(), false);
  n->start();
  const std::string stray = R"(\\nas\media\show)";
  const auto mediaRoot = [&] { return get(n->port(), "/ui/config").json()["mediaRoot"].get<std::string>(); };
  const std::string before = mediaRoot();

  struct Case {
    std::string typed;
    int status;
    std::string want;  // the stored folder, or the refusal
  } cases[] = {
      {stray, 200, (mount / "show").string()},  // below the mount of \\nas\media
      {"//NAS/Media/show/today", 200, (mount / "show" / "today").string()},
      {R"(\\other\media\show)", 400, R"(không dùng được thư mục media: thư mục chia sẻ \\other\media chưa được gắn (mount) vào máy này)"},
      {"media-here", 400, "không dùng được thư mục media: cần đường dẫn đầy đủ, không phải media-here"},
  };
  for (const auto& c : cases) {
    auto r = pagePost(n->port(), "/ui/config", Json{{"mediaRoot", c.typed}, {"nodeName", "Máy " + c.typed}}.dump());
    ASSERT_EQ(r.status, c.status) << c.typed << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(mediaRoot(), c.want) << c.typed;
      EXPECT_TRUE(fs::is_directory(c.want)) << c.typed;
    } else {
      EXPECT_EQ(r.json()["error"], c.want) << c.typed;
      EXPECT_NE(get(n->port(), "/ui/config").json()["nodeName"], "Máy " + c.typed) << "a refusal changes nothing";
    }
  }
  // Nothing was made below the folder the node runs in.
  for (const char* name : {R"(\\nas\media\show)", R"(\\other\media\show)", "media-here"})
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
  EXPECT_NE(before, mediaRoot());
  n->stop();
  unsetEnv("BOLTCUE_TEST_MOUNTS");
  sys::systemMounts().forget();
}

}  // namespace
}  // namespace cuebolt::test
