/*
 * Checks how network mounts are read on Linux and how paths are translated through them. Mount
 * entries come from mountinfo text, from the BOLTCUE_TEST_MOUNTS form or from gvfs folder names,
 * and a MountTable answers lookups from the list its loader returns. Lookups go both ways: from a
 * local path to its server and remaining path, and from a UNC path to the local folder where the
 * share is mounted. Most tests give the table a loader of their own, so they do not depend on what
 * the machine has mounted; the last one goes through the shared system table.
 */
#include "sys/mounts.h"

#include <gtest/gtest.h>

#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

// The number of optional fields before " - " varies (shared:20, master:3 or none), so the type and
// source have to be found from that separator, not at a fixed position. The octal escape \040
// stands for a space in the point.
TEST(MountInfo, KeepsNetworkMountsOnly) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /mnt/show\\040clips rw,relatime shared:20 - cifs //10.0.0.5/Clips rw,vers=3.1.1\n"
      "41 22 0:51 / /mnt/nfs rw - nfs4 nas:/export/media rw\n"
      "42 22 0:52 / /home/stage/remote rw master:3 - fuse.sshfs stage@pc2:/srv/x rw\n"
      "43 22 0:53 / /mnt/odd rw - cifs not-a-share rw\n"
      "44 22 0:54 / /mnt/nfs rw - nfs nas2:/other rw\n"  // mounted over the earlier one
      "45 22 0:55 / /proc rw - proc proc rw\n";
  auto ms = parseMountInfo(text);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].point, "/mnt/show clips");
  EXPECT_EQ(ms[0].host, "10.0.0.5");
  EXPECT_EQ(ms[0].share, "Clips");
  EXPECT_EQ(ms[1].point, "/home/stage/remote");
  EXPECT_EQ(ms[1].host, "pc2");
  // The later nfs line replaces the nfs4 one on the same point and takes its own place in the
  // order, after the sshfs mount.
  EXPECT_EQ(ms[2].point, "/mnt/nfs");
  EXPECT_EQ(ms[2].host, "nas2");
}

TEST(TestMounts, EntriesAreTrimmedNormalisedAndMalformedOnesSkipped) {
  auto ms = testMounts(" /mnt/a/=//h1/S1 ;/mnt/b//x/../y=//h2/S2;noequals;=//h/s;/p=;/q=local;");
  // Five pieces are dropped: "noequals" has no "=", "=//h/s" no point, "/p=" no source, "/q=local"
  // no server, and the last is the empty text after the final ";".
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].point, "/mnt/a");
  EXPECT_EQ(ms[0].source, "//h1/S1");
  EXPECT_EQ(ms[0].host, "h1");
  EXPECT_EQ(ms[1].point, "/mnt/b/y");
  EXPECT_EQ(ms[1].share, "S2");
}

MountTable tableOf(const std::string& entries) {
  // Captures the text by value because the table keeps the loader and calls it after this function
  // has returned.
  return MountTable([entries] { return testMounts(entries); });
}

TEST(MountTable, MountOfPrefersTheLongestPointAndMatchesWholeComponents) {
  auto t = tableOf("/mnt=//h0/root;/mnt/show=//h1/Show;/mnt/showroom=//h2/Room");
  struct Case {
    const char* path;
    const char* host;  // "" = not found
    const char* rest;
  } cases[] = {
      {"/mnt/show/Song1/a.mov", "h1", "Song1/a.mov"},
      {"/mnt/show", "h1", ""},              // the point itself
      {"/mnt/show/", "h1", ""},
      {"/mnt/showroom/x", "h2", "x"},       // not taken as below /mnt/show
      {"/mnt/other/../show/x", "h1", "x"},  // normal form first
      {"/mnt/Show/x", "h0", "Show/x"},      // names are case-sensitive here
      {"/home/x", "", ""},
  };
  for (auto& tc : cases) {
    auto hit = t.mountOf(tc.path);
    // An empty host marks an expected miss; the continue keeps the checks below from dereferencing
    // an empty result.
    if (!*tc.host) {
      EXPECT_FALSE(hit) << tc.path;
      continue;
    }
    ASSERT_TRUE(hit) << tc.path;
    EXPECT_EQ(hit->mount.host, tc.host) << tc.path;
    EXPECT_EQ(hit->rest, tc.rest) << tc.path;
  }
}

TEST(MountTable, ShareHostOfUNCPathsAndMountedFolders) {
  // Only one share is mounted, so the UNC paths below must get their host from the path itself,
  // without a mount.
  auto t = tableOf("/mnt/show=//user@10.0.0.5/Show");
  EXPECT_EQ(t.shareHost("\\\\admin@[fe80::1]\\Clips\\a.mov"), "fe80::1");
  EXPECT_EQ(t.shareHost("//nas:445/x"), "nas:445");  // a port stays here
  EXPECT_EQ(t.shareHost("/mnt/show/a.mov"), "10.0.0.5");
  EXPECT_EQ(t.shareHost("/home/a.mov"), "");
}

TEST(MountTable, UNCPathsReachTheirShareThroughTheDeepestMount) {
  // The source of /mnt/tour starts inside the Clips share. "//Nas/CLIPS/tour/b.mov" therefore fits
  // both /mnt/clips, leaving "tour/b.mov", and /mnt/tour, leaving "b.mov"; the longer remote match
  // wins.
  auto t = tableOf("/mnt/clips=//nas/Clips;/mnt/tour=//NAS/clips/Tour;/mnt/other=//pc2/Clips;"
                   "/mnt/nfs=nas:/export/media");
  struct Case {
    const char* unc;
    const char* local;
  } cases[] = {
      {"\\\\nas\\Clips\\Song1\\a.mov", "/mnt/clips/Song1/a.mov"},
      {"\\\\nas\\Clips", "/mnt/clips"},
      {"//Nas/CLIPS/tour/b.mov", "/mnt/tour/b.mov"},  // deepest mount, any case
      {"\\\\nas\\Clips\\..\\..\\etc\\passwd", "/mnt/clips/etc/passwd"},  // ".." stops at the share
      {"\\\\pc2\\Clips\\x", "/mnt/other/x"},
      {"\\\\nas\\export\\media\\y", "/mnt/nfs/y"},
      {"/already/local", "/already/local"},
  };
  for (auto& tc : cases) EXPECT_EQ(t.localPath(tc.unc), tc.local) << tc.unc;

  // In turn: a share of a known server that is not mounted, an unknown server, a server without a
  // share, and only the first half of the mounted "export/media".
  for (const char* missing : {"\\\\nas\\Other\\x", "\\\\pc3\\Clips", "\\\\nas", "\\\\nas\\export"}) {
    try {
      t.localPath(missing);
      ADD_FAILURE() << "resolved " << missing;
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrShareNotMounted)) << missing;
      EXPECT_NE(e.text().find("chưa được gắn"), std::string::npos);
    }
  }
}

// The list is still reused at exactly 10 s and read again 1 ms later. mountOf, shareHost and
// mounts all draw on the same cached list, so the three calls up to then cost one load.
TEST(MountTable, AsksTheSystemAtMostOnceEveryTenSeconds) {
  int loads = 0;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  MountTable t(
      [&] {
        ++loads;
        return testMounts("/mnt/a=//h/s");
      },
      [&] { return now; });
  EXPECT_EQ(t.mounts().size(), 1u);
  now += std::chrono::seconds(10);
  t.mountOf("/mnt/a/x");
  t.shareHost("/mnt/a");
  EXPECT_EQ(loads, 1);
  now += std::chrono::milliseconds(1);
  t.mounts();
  EXPECT_EQ(loads, 2);
}

TEST(MountTable, GvfsFoldersAreSharesOfTheirServer) {
  testing::TempDir dir;
  // gvfs writes server and share in lower case, whatever case the share has.
  for (auto name : {"smb-share:server=nas,share=my%20clips,user=bob", "smb-share:domain=W,server=10.0.0.5,share=shows",
                    "smb-share:server=10.0.0.5,share=%C4%91%C3%AAm%20di%E1%BB%85n",  // "đêm diễn"
                    "sftp:host=nas,user=bob",                                        // not a share
                    "smb-share:server=nas",                                          // no share part
                    "smb-share:server=nas,share=a%2Fb"})  // a share that would be two path elements
    std::filesystem::create_directories(dir.path() / name);
  auto ms = gvfsMounts(dir.path().string());
  // Dropped are the sftp folder, the one without a share, and "a%2Fb", which decodes to a name
  // with a slash in it.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].point, (dir.path() / "smb-share:domain=W,server=10.0.0.5,share=shows").string());
  EXPECT_EQ(ms[0].host, "10.0.0.5");
  EXPECT_EQ(ms[1].share, "đêm diễn");
  EXPECT_EQ(ms[2].share, "my clips");
  MountTable t([&] { return ms; });
  // Share names are compared as Windows compares them: Unicode case folding.
  struct Case {
    const char* unc;
    // A std::string rather than a literal, because the expected paths start with the temporary
    // folder's name, known only at run time.
    std::string local;
  } cases[] = {
      {"\\\\NAS\\My Clips\\Tour\\a.mov", ms[2].point + "/Tour/a.mov"},
      {"\\\\10.0.0.5\\Shows\\a.mov", ms[0].point + "/a.mov"},
      {"\\\\10.0.0.5\\Đêm Diễn\\Tour\\b.mov", ms[1].point + "/Tour/b.mov"},
      {"\\\\10.0.0.5\\ĐÊM DIỄN", ms[1].point},
      {"\\\\10.0.0.5\\đêm diễn\\c.mov", ms[1].point + "/c.mov"},
  };
  for (auto& tc : cases) EXPECT_EQ(t.localPath(tc.unc), tc.local) << tc.unc;
  // Begins with the name of a mounted share but is another share, so a match on the prefix alone
  // would be wrong.
  EXPECT_THROW(t.localPath("\\\\10.0.0.5\\Đêm Diễn 2"), Error);
  EXPECT_EQ(t.shareHost(ms[0].point + "/x"), "10.0.0.5");
  // A missing gvfs folder gives an empty list, not an exception.
  EXPECT_TRUE(gvfsMounts((dir.path() / "absent").string()).empty());
}

TEST(MountTable, TheTestSwitchReplacesTheSystemTable) {
  testing::ScopedEnv env("BOLTCUE_TEST_MOUNTS", "/srv/clips=//10.1.2.3/Clips");
  auto ms = mounts();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].host, "10.1.2.3");
  EXPECT_EQ(localPath("\\\\10.1.2.3\\Clips\\a.mov"), "/srv/clips/a.mov");
}

}  // namespace
}  // namespace cuebolt::sys
