#include "sys/winpath.h"

#include <gtest/gtest.h>

#include "sys/folders.h"
#include "sys/host.h"
#include "sys/wide.h"

namespace cuebolt::sys {
namespace {

TEST(WindowsCleanPath, NormalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/", "C:\\a\\b"},  // forward slashes, repeats, trailing separator
      {"C:\\", "C:\\"},          // a root keeps its backslash
      {"C:\\..\\..", "C:\\"},    // ".." stops at the root
      {"Z:", "Z:."},             // a drive alone is not its root
      {"a\\..\\..\\b", "..\\b"},  // a relative path keeps its leading ".."
      {"", "."},
      {"\\\\host\\share\\x\\..\\..", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/a", "\\\\host\\share\\a"},
      {"\\a\\b\\", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(windowsJoin({"C:\\Users\\an\\AppData\\Roaming", "Cuebolt"}), "C:\\Users\\an\\AppData\\Roaming\\Cuebolt");
  EXPECT_EQ(windowsJoin({"C:\\x\\", "Cuebolt", "Media"}), "C:\\x\\Cuebolt\\Media");
  EXPECT_EQ(windowsJoin({"", "Microsoft\\Edge"}), "Microsoft\\Edge");  // an unset folder leaves a relative path
  EXPECT_EQ(windowsJoin({}), "");
}

TEST(WindowsFolders, ConfigAndMediaFolderFallBacks) {
  const std::string roaming = "C:\\Users\\Đức\\AppData\\Roaming", temp = "C:\\Users\\Đức\\AppData\\Local\\Temp\\";
  EXPECT_EQ(windowsConfigDir("", roaming, temp), "C:\\Users\\Đức\\AppData\\Roaming\\Cuebolt");
  EXPECT_EQ(windowsConfigDir("cfg\\..\\here", roaming, temp), "cfg\\..\\here");  // unchanged, even relative
  EXPECT_EQ(windowsConfigDir("", "", temp), "C:\\Users\\Đức\\AppData\\Local\\Temp\\Cuebolt");
  EXPECT_EQ(windowsMediaRoot("C:\\Users\\Đức", "X:\\cfg"), "C:\\Users\\Đức\\Cuebolt\\Media");
  EXPECT_EQ(windowsMediaRoot("", "X:\\cfg\\Cuebolt"), "X:\\cfg\\Cuebolt\\Media");
}

TEST(HostnameTest, DropsTheLocalSuffixOnly) {
  struct Case {
    const char* reported;
    const char* want;
  } cases[] = {
      {"studio.local", "studio"},
      {"studio.LOCAL", "studio.LOCAL"},  // exact case only
      {"a.local.local", "a.local"},
      {"studio.localhost", "studio.localhost"},
      {"", "May-cbt"},
      {".local", "May-cbt"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostnameFrom(c.reported), c.want) << c.reported;
  EXPECT_FALSE(hostname().empty());
}

TEST(Utf16, ConversionBothWaysAndItsReplacements) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\a b", L"C:\\a b"},
      {"Đêm diễn", {0x0110, 0x00EA, 0x006D, 0x0020, 0x0064, 0x0069, 0x1EC5, 0x006E}},
      {"\xF0\x9F\x8E\xAC.mov", {0xD83C, 0xDFAC, L'.', L'm', L'o', L'v'}},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  // Bytes of no valid sequence become U+FFFD one byte at a time.
  const std::wstring bad{0xFFFD};
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), L"a" + bad + L"b");
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), bad + bad);          // overlong "/"
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), bad + bad + bad);  // an encoded surrogate
  EXPECT_EQ(utf8ToUtf16("\xF4\x90\x80\x80"), bad + bad + bad + bad);  // above U+10FFFF
  EXPECT_EQ(utf8ToUtf16("x\xE1\x80"), L"x" + bad + bad);  // cut short
  // Unpaired surrogates become U+FFFD.
  EXPECT_EQ(utf16ToUtf8(std::wstring{0xD800, L'a'}), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(utf16ToUtf8(std::wstring{L'a', 0xDC00}), "a\xEF\xBF\xBD");

  const std::string name = "Đêm diễn/clip 01.mov";
  EXPECT_EQ(utf8FromPath(pathFromUtf8(name)), name);
  EXPECT_EQ(utf8FromPath(pathFromUtf8(name).filename()), "clip 01.mov");
}

}  // namespace
}  // namespace cuebolt::sys
