// A media folder on a drive letter that this computer does not have.
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"

namespace cuebolt::test {
namespace {

TEST(ConfigRouteWindows, AMissingDriveIsNamedAsMissing) {
  setEnv("BOLTCUE_QUIET", "1");
  TempDir d;
  auto n = createNode(d.path().string(), false, freePort(), false);
  n->start();
  std::string drive;
  // Walks down from Y and stops at the first letter whose root does not exist. The error_code form
  // keeps a failing probe from throwing.
  for (char c = 'Y'; c >= 'K' && drive.empty(); --c) {
    std::error_code ec;
    if (!fs::exists(fs::path(std::string(1, c) + ":\\"), ec)) drive = std::string(1, c) + ":";
  }
  // Without a letter the request would carry a path with no drive, and the expected text would
  // name none.
  ASSERT_FALSE(drive.empty()) << "every drive letter from K to Y is taken";
  auto r = pagePost(n->port(), "/ui/config", Json{{"mediaRoot", drive + "\\show\\media"}, {"nodeName", "Khác"}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "không dùng được thư mục media: ổ " + drive + " không có trên máy này");
  // The name travelled in the same request, so the refusal must discard it too.
  EXPECT_NE(get(n->port(), "/ui/config").json()["nodeName"], "Khác");
  n->stop();
}

}  // namespace
}  // namespace cuebolt::test
