/*
 * Tests the translation of file paths between this machine and the one running Resolume, and the
 * file addresses made from them. cutRoot takes a root off a path and joinStyle puts the remaining
 * parts behind another root; PathMap shows the two effects together in both directions. A path
 * that is not under a known root, or that contains "..", has to come through unchanged or be
 * reported as outside.
 */
#include "resolume/pathmap.h"

#include <gtest/gtest.h>

#include "resolume/uri.h"

namespace cuebolt::resolume {
namespace {

using Parts = std::vector<std::string>;

// No value means the path is not under the root, while an empty list means it is the root itself;
// callers must keep the two apart.
TEST(PathMap, CutRootTakesTheRootOffUnderNameFolding) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<Parts> want;
  } cases[] = {
      {"//NAS/Media/x.mov", "\\\\nas\\media", Parts{"x.mov"}},
      {"C:\\media\\x.mov", "\\\\nas\\media", std::nullopt},        // one UNC, one not
      {"\\\\nas\\media\\x.mov", "nas/media", std::nullopt},         // the other way round
      {"Z:/Shows/./Đêm nhạc/a.mov", "z:\\shows", Parts{"Đêm nhạc", "a.mov"}},
      {"Z:/SHOWS/ĐÊM NHẠC/a.mov", "z:\\shows\\dem nhac", Parts{"a.mov"}},  // case and accents
      {"Z:/show", "Z:/show/extra", std::nullopt},                   // shorter than the root
      {"Z:/show/a.mov", "", std::nullopt},                          // root without components
      {"Z:/show/../private/a.mov", "Z:/show", std::nullopt},        // climbs out of the share
      {"Z:/show/x/../a.mov", "Z:/show", std::nullopt},
      {"Z:\\show", "Z:/show/", Parts{}},
  };
  for (const auto& c : cases) EXPECT_EQ(cutRoot(c.path, c.root), c.want) << c.path << " under " << c.root;
}

TEST(PathMap, JoinStyleFollowsTheRoot) {
  // The separator follows the root: a drive or a network share gets backslashes, a root with
  // forward slashes keeps them. Separators at the root's end are dropped first, so none is
  // doubled.
  EXPECT_EQ(joinStyle("C:", {"Media", "a.mov"}), "C:\\Media\\a.mov");
  EXPECT_EQ(joinStyle("/", {}), "/");
  EXPECT_EQ(joinStyle("\\\\nas\\show\\", {"a.mov"}), "\\\\nas\\show\\a.mov");
  EXPECT_EQ(joinStyle("/Volumes/Show//", {"12", "a.mov"}), "/Volumes/Show/12/a.mov");
}

TEST(PathMap, MovesPathsBetweenTheMachines) {
  // Either local root leads to the same remote root; on the way back, and in canon, the first one
  // is used.
  PathMap pm{{"Z:\\Show", "\\\\nas\\show"}, "D:\\Media"};
  EXPECT_EQ(pm.toRemote("z:/show/12/a.mov"), "D:\\Media\\12\\a.mov");
  EXPECT_EQ(pm.toRemote("//NAS/show/12/a.mov"), "D:\\Media\\12\\a.mov");
  EXPECT_EQ(pm.toRemote("C:/elsewhere/a.mov"), "C:/elsewhere/a.mov");
  EXPECT_EQ(pm.toRemote("Z:/Show/../secret.mov"), "Z:/Show/../secret.mov");
  EXPECT_EQ(pm.toLocal("D:/MEDIA/12/a.mov"), "Z:\\Show\\12\\a.mov");
  EXPECT_EQ(pm.toLocal("D:/Media/../Windows/a.mov"), "D:/Media/../Windows/a.mov");
  EXPECT_EQ(pm.canon("\\\\nas\\show\\12\\a.mov"), "Z:\\Show\\12\\a.mov");
  // One path is local and the other remote, and they differ in case, yet both name the same file.
  EXPECT_TRUE(pm.samePath("Z:\\Show\\12\\A.mov", "d:/media/12/a.MOV"));
  EXPECT_FALSE(pm.samePath("Z:\\Show\\12\\a.mov", "D:\\Media\\13\\a.mov"));
}

TEST(PathMap, OutsideNeedsAMap) {
  EXPECT_FALSE(PathMap{}.outside("C:/anything.mov"));
  // With a remote root but no local one, no path can be inside, not even one beneath the remote
  // root.
  EXPECT_TRUE((PathMap{{}, "D:\\Media"}).outside("D:\\Media\\a.mov"));
  PathMap pm{{"Z:\\Show"}, "D:\\Media"};
  EXPECT_FALSE(pm.outside("z:/show/a.mov"));
  EXPECT_TRUE(pm.outside("C:/a.mov"));
  EXPECT_TRUE(pm.outside("Z:/show/../a.mov"));
  // Without a map a path is unchanged both ways.
  EXPECT_EQ(PathMap{}.toRemote("Z:\\a.mov"), "Z:\\a.mov");
  EXPECT_EQ(PathMap{}.toLocal("Z:\\a.mov"), "Z:\\a.mov");
}

TEST(FileURI, EncodesComponentsButNotTheDrive) {
  EXPECT_EQ(fileUri("C:\\Media\\Intro 1.mov"), "file:///C:/Media/Intro%201.mov");
  // A share's two leading slashes are kept after the three of the scheme, less one, which gives
  // four.
  EXPECT_EQ(fileUri("\\\\nas\\media\\a b.mov"), "file:////nas/media/a%20b.mov");
  // Letters outside ASCII are encoded byte by byte from UTF-8, so one letter can take two groups.
  EXPECT_EQ(fileUri("/Users/vj/Đêm #1.mov"), "file:///Users/vj/%C4%90%C3%AAm%20%231.mov");
  // A colon is kept only for a drive at the very start; here it is part of an ordinary name.
  EXPECT_EQ(fileUri("relative/c:/x"), "file:///relative/c%3A/x");
  EXPECT_EQ(fileUriPlain("C:\\Media\\Intro 1.mov"), "file:///C:/Media/Intro 1.mov");
  // quote encodes a single component, so a slash inside it is encoded as well.
  EXPECT_EQ(quote("a-b.c_d~e/f+g"), "a-b.c_d~e%2Ff%2Bg");
}

}  // namespace
}  // namespace cuebolt::resolume
