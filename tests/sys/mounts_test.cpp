// The platform-neutral rules of the mount list: the remote names of shares, and
// Windows' mapped drives as the drive list gives them.
#include "sys/mounts.h"

#include <gtest/gtest.h>

#include <map>

namespace cuebolt::sys {
namespace {

TEST(ParseSource, ServerAndShareOfEachForm) {
  struct Case {
    const char* source;
    bool ok;
    const char* host;
    const char* share;
  } cases[] = {
      {"//nas/Clips/sub", true, "nas", "Clips"},
      {"\\\\nas\\Clips", true, "nas", "Clips"},                  // backslashes
      {"//user@10.0.0.5/Clips", true, "10.0.0.5", "Clips"},      // user name dropped
      {"//a@b@host/s", true, "host", "s"},                       // up to the last "@"
      {"//[fe80::1%eth0]:445/Shows", true, "fe80::1%eth0", "Shows"},  // brackets, port
      {"//host:445/Shows", true, "host", "Shows"},              // port dropped
      {"//fe80::1/Shows", true, "fe80::1", "Shows"},            // bare IPv6 kept whole
      {"//nas/My%20Clips/x", true, "nas", "My Clips"},          // decoded
      {"//nas/Bad%zzName", true, "nas", "Bad%zzName"},          // broken escape kept
      {"//nas", true, "nas", ""},                               // empty share allowed
      {"nas:/export/media/", true, "nas", "export/media"},      // NFS form
      {"stage@nas:/home/stage/Clips", true, "nas", "home"},     // sshfs form
      {"/dev/sda1", false, "", ""},                             // no server
      {"tmpfs", false, "", ""},
      {"//@/x", false, "", ""},                                 // empty host
      {":/export", false, "", ""},
  };
  for (auto& tc : cases) {
    auto m = parseSource(tc.source);
    ASSERT_EQ(m.has_value(), tc.ok) << tc.source;
    if (!m) continue;
    EXPECT_EQ(m->source, tc.source);
    EXPECT_EQ(m->host, tc.host) << tc.source;
    EXPECT_EQ(m->share, tc.share) << tc.source;
  }
}

TEST(NetworkDrives, OnlyRemoteDrivesWithAServerCountInLetterOrder) {
  // A: removable, C: fixed, X: remote without a server in its name, Y: remote,
  // Z: remote whose name cannot be read, M: remote with an escaped share name.
  const uint32_t letters = (1u << 0) | (1u << 2) | (1u << 12) | (1u << 23) | (1u << 24) | (1u << 25);
  std::map<std::string, unsigned> types{{"A:\\", 2}, {"C:\\", 3}, {"M:\\", 4}, {"X:\\", 4}, {"Y:\\", 4}, {"Z:\\", 4}};
  std::map<std::string, std::string> names{
      {"M:", "\\\\10.0.0.5\\Show%20Clips"}, {"X:", "nohost"}, {"Y:", "\\\\nas\\Đêm Diễn"}, {"C:", "\\\\never\\asked"}};
  std::vector<std::string> asked;
  auto drives = networkDrives(
      letters, [&](const std::string& root) { return types.at(root); },
      [&](const std::string& drive) -> std::optional<std::string> {
        asked.push_back(drive);
        auto it = names.find(drive);
        if (it == names.end()) return std::nullopt;
        return it->second;
      });
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].point, "M:\\");
  EXPECT_EQ(drives[0].source, "\\\\10.0.0.5\\Show%20Clips");
  EXPECT_EQ(drives[0].host, "10.0.0.5");
  EXPECT_EQ(drives[0].share, "Show Clips");
  EXPECT_EQ(drives[1].point, "Y:\\");
  EXPECT_EQ(drives[1].host, "nas");
  EXPECT_EQ(drives[1].share, "Đêm Diễn");
  // Only remote drives are asked for their name.
  EXPECT_EQ(asked, (std::vector<std::string>{"M:", "X:", "Y:", "Z:"}));

  EXPECT_TRUE(networkDrives(0, [](const std::string&) { return 4u; },
                            [](const std::string&) { return std::optional<std::string>("\\\\h\\s"); })
                  .empty());
}

TEST(WindowsUnder, DriveRootsMatchWholeElementsIgnoringCase) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> rest;
  } cases[] = {
      {"Z:\\Clips\\a.mov", "Z:\\", "Clips\\a.mov"},
      {"z:\\clips\\A.mov", "Z:\\", "clips\\A.mov"},  // any case
      {"Z:\\", "Z:\\", ""},                          // the root itself
      {"z:\\", "Z:\\", ""},
      {"Z:\\Clips", "Z:", std::nullopt},  // a point without its backslash matches nothing
      {"Y:\\Clips", "Z:\\", std::nullopt},
      {"D:\\ShowsX\\a", "D:\\Shows", std::nullopt},  // whole elements only
      {"D:\\Shows\\Đêm\\x.mov", "D:\\SHOWS\\đÊM", "x.mov"},  // Unicode case folding
      {"D:\\a\\b", "D:/a/c/..", "b"},                         // the root in normal form
      {"\\\\nas\\share\\x", "\\\\NAS\\Share", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsUnder(c.path, c.root), c.rest) << c.path << " under " << c.root;
}

}  // namespace
}  // namespace cuebolt::sys
