// Host facts, folders, mapped drives and the Run value on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "sys/autostart.h"
#include "sys/folders.h"
#include "sys/host.h"
#include "sys/mounts.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "win_child.h"

namespace cuebolt::sys {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// A fresh folder with a non-ASCII name, removed at the end.
struct TempDir {
  // The process id keeps test programs running at once out of each other's folder. Two TempDirs
  // alive in one process would share the same path, and the first to end would remove it for both.
  fs::path path = fs::temp_directory_path() / pathFromUtf8("cbt-sys-Đêm-" + std::to_string(GetCurrentProcessId()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    // With an error_code, remove_all reports a failed delete instead of throwing a filesystem
    // error; a throw out of a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return utf8FromPath(path); }
};

TEST(WindowsHost, EnvironmentAndFoldersKeepNonAsciiText) {
  {
    ScopedEnv home("BOLTCUE_HOME", "D:\\Sân khấu\\cfg");
    EXPECT_EQ(envVar("BOLTCUE_HOME"), "D:\\Sân khấu\\cfg");
    EXPECT_EQ(configDir(), "D:\\Sân khấu\\cfg");
  }
  {
    ScopedEnv home("BOLTCUE_HOME", nullptr), appData("APPDATA", "C:\\Users\\Đức\\AppData\\Roaming");
    EXPECT_EQ(configDir(), "C:\\Users\\Đức\\AppData\\Roaming\\Cuebolt");
  }
  {
    ScopedEnv quietOff("BOLTCUE_QUIET", nullptr);
    EXPECT_FALSE(quiet());
    ScopedEnv quietOn("BOLTCUE_QUIET", "1");
    EXPECT_TRUE(quiet());
  }
  std::string self = exe();
  EXPECT_TRUE(pathFromUtf8(self).is_absolute()) << self;
  EXPECT_EQ(pathFromUtf8(self).extension(), ".exe");
  // The file is looked up by its UTF-16 name, so the path must survive the conversion and name
  // something that exists, not just look absolute.
  EXPECT_NE(GetFileAttributesW(utf8ToUtf16(self).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(hostname().empty());
}

TEST(WindowsHost, DiskFreeWalksUpToAnExistingFolder) {
  TempDir dir;
  uint64_t free = diskFree(dir.str());
  EXPECT_GT(free, 0u);
  // A file about to be written, below folders that do not exist yet.
  uint64_t missing = diskFree(dir.str() + "\\not\\yet\\there.mov");
  // The two readings are taken at different moments and other programs may write in between, hence
  // 64 MiB of slack rather than equality.
  EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(free), 64.0 * 1024 * 1024);

  DWORD used = GetLogicalDrives();
  char letter = 0;
  // Bit 0 of the mask is A:, so Q: is tested with bit 16. The loop stops at the first letter not
  // in use.
  for (char c = 'Q'; c <= 'Y' && !letter; ++c)
    if (!(used & (1u << (c - 'A')))) letter = c;
  ASSERT_NE(letter, 0);
  try {
    diskFree(std::string(1, letter) + ":\\Clips\\a.mov");
    // Reached only if diskFree returns: walking up from this path ends at a root that does not
    // exist, so an Error is expected instead.
    ADD_FAILURE() << "a drive that does not exist has room";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "không đọc được dung lượng ổ");
  }
}

TEST(WindowsHost, HideDirSetsTheHiddenAttributeOnly) {
  TempDir dir;
  std::wstring w = utf8ToUtf16(dir.str());
  // Gives the folder an attribute to lose: setting hidden alone, without the bits already there,
  // would clear it.
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_SYSTEM);
  hideDir(dir.str());
  DWORD attrs = GetFileAttributesW(w.c_str());
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_SYSTEM);  // the others kept
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  hideDir(dir.str() + "\\missing");  // nothing, and no failure
}

TEST(WindowsMounts, TestSwitchWithWindowsPaths) {
  ScopedEnv mounts("BOLTCUE_TEST_MOUNTS", " Z:\\=\\\\nas\\Clips ; D:\\Shows\\Live=//10.0.0.9/live%20set; Y:=\\\\x\\y; bad");
  // The mount list is cached, so it is dropped here to have the next call read the switch set
  // above.
  systemMounts().forget();
  auto all = sys::mounts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].point, "D:\\Shows\\Live");
  EXPECT_EQ(all[1].share, "live set");

  auto hit = mountOf("z:\\clips\\A.mov");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->mount.host, "nas");
  EXPECT_EQ(hit->rest, "clips\\A.mov");
  hit = mountOf("Z:\\");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rest, "");
  // Cleans to "d:\shows\live\b.mov"; the point "D:\Shows\Live" then matches in any case and leaves
  // "b.mov".
  hit = mountOf("d:/shows/live/./a/../b.mov");  // normal form first
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->mount.host, "10.0.0.9");
  EXPECT_EQ(hit->rest, "b.mov");
  EXPECT_FALSE(mountOf("Y:\\a"));  // its point lacks the backslash
  EXPECT_EQ(shareHost("\\\\stage@[fe80::2]\\Clips\\a.mov"), "fe80::2");
  EXPECT_EQ(shareHost("Z:\\x"), "nas");
  EXPECT_EQ(shareHost("C:\\x"), "");
  // Windows opens network paths itself.
  EXPECT_EQ(localPath("\\\\nas\\Other\\a.mov"), "\\\\nas\\Other\\a.mov");
  // Drops the list made from the switch, so that a later test does not get these mounts from the
  // cache.
  systemMounts().forget();
}

TEST(WindowsAutostart, RunValueWrittenQueriedAndDeleted) {
  if (autostartEnabled()) GTEST_SKIP() << "this user starts Cuebolt at log-on already; left alone";
  const std::string program = "C:\\Program Files\\Cuebolt\\cuebolt.exe";
  setAutostart(false, program);  // nothing to delete: only the query runs
  setAutostart(true, program);
  EXPECT_TRUE(autostartEnabled());
  Output q = runOutput(Context::background(), runValueQueryArgs());
  // Looks at the stored text itself. The quotes belong to the value, since the program path
  // contains a space and "--service" must stay a separate argument.
  EXPECT_NE(q.out.find("\"C:\\Program Files\\Cuebolt\\cuebolt.exe\" --service"), std::string::npos) << q.out;
  setAutostart(false, program);
  EXPECT_FALSE(autostartEnabled());
}

}  // namespace
}  // namespace cuebolt::sys
