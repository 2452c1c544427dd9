// The node's own pickers, used by a browser page when no window program runs: the
// real zenity dialogs on a virtual display, driven as a user would.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "screen.h"
#include "sys/dialogs.h"

namespace cuebolt::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using testing::Screen;

// Titles the node gives the dialogs.
constexpr const char* kFilesTitle = "Cuebolt - chon file";
constexpr const char* kFolderTitle = "Cuebolt - chon thu muc";

// The dialog titled `title`, once it shows; "" when the pick ended without one.
template <class T>
std::string waitZenity(const Screen& s, const char* title, std::future<T>& pick) {
  std::string id;
  test::eventually(
      [&] {
        auto w = s.windowsTitled(title);
        if (!w.empty()) id = w[0];
        return !id.empty() || pick.wait_for(0s) == std::future_status::ready;
      },
      30s);
  return id;
}

TEST(BrowserPickers, ZenityShowsBothDialogsAndTheTypedPathsComeBack) {
  Screen screen(true);
  ASSERT_TRUE(screen.up());
  TempDir base;
  fs::path dir = base.path() / "ươ đ show";
  fs::create_directories(dir);
  std::ofstream(dir / "a clip.mov") << "x";

  auto files = std::async(std::launch::async, [] { return sys::pickFiles(Context::background().withTimeout(60s)); });
  std::string id = waitZenity(screen, kFilesTitle, files);
  if (id.empty()) files.get();  // the pick ended without a dialog: its error fails the test
  ASSERT_FALSE(id.empty()) << "no file dialog";
  ASSERT_TRUE(screen.typeLocation(id, kFilesTitle, (dir / "a clip.mov").string()));
  screen.acceptTyped(id, kFilesTitle, [&] { return files.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(files.get(), std::vector<std::string>{(dir / "a clip.mov").string()});

  auto folder = std::async(std::launch::async, [] { return sys::pickFolder(Context::background().withTimeout(60s)); });
  id = waitZenity(screen, kFolderTitle, folder);
  if (id.empty()) folder.get();
  ASSERT_FALSE(id.empty()) << "no folder dialog";
  ASSERT_TRUE(screen.typeLocation(id, kFolderTitle, dir.string()));
  screen.acceptTyped(id, kFolderTitle, [&] { return folder.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(folder.get(), dir.string());
}

}  // namespace
}  // namespace cuebolt::desktop
