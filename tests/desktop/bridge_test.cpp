/*
 * Pins the strings that pass between the page and the native pickers as plain function results, so
 * no window or display is needed.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>

namespace cuebolt::desktop {
namespace {

TEST(Bridge, OnlyTheWordFolderAsksForAFolder) {
  // The match is exact: other case, a trailing space or a longer word falls back to the file
  // dialog.
  EXPECT_EQ(pickKind("folder"), PickKind::Folder);
  for (const char* mode : {"files", "", "x", "Folder", "folder ", "folders"})
    EXPECT_EQ(pickKind(mode), PickKind::Files) << '"' << mode << '"';
}

TEST(Bridge, TheAnswerNamesEachPathExactlyAndLeavesOutWhatIsNoText) {
  // A cancel still produces a call, with an empty list, so the page gets an answer. In the last
  // case \xc3 opens a two-byte sequence that "(" cannot continue, so the name is dropped.
  struct Case {
    const char* why;
    std::vector<std::string> paths;
    std::string list;
  } cases[] = {
      {"cancel", {}, "[]"},
      {"one file", {"/show/a.mov"}, R"(["/show/a.mov"])"},
      {"a backslash is doubled, a quote escaped", {"/show/a\\b \"c\".mov"}, R"(["/show/a\\b \"c\".mov"])"},
      {"letters beyond ASCII as they are", {"/show/bài hát ư.mov"}, R"(["/show/bài hát ư.mov"])"},
      {"a name that is not UTF-8 is left out", {"/show/ok.mov", "/show/bad\xff.mov"}, R"(["/show/ok.mov"])"},
      {"only names that are not UTF-8", {"/show/\xc3(.mov"}, "[]"},
  };
  // The whole script is compared, including the test that the callback is set before it is called.
  for (const auto& c : cases)
    EXPECT_EQ(pickedScript(c.paths), "window.__nativeCbtPicked && window.__nativeCbtPicked(" + c.list + ")")
        << c.why;
}

TEST(Bridge, ThePageFunctionExistsOnlyForItsOwnOrigin) {
  std::string js = bridgeScript("http://127.0.0.1:40404");
  EXPECT_NE(js.find(R"(window.location.origin !== "http://127.0.0.1:40404")"), std::string::npos) << js;
  // Text in the origin cannot end the script's string.
  std::string odd = bridgeScript("http://x\"+alert(1)+\"");
  EXPECT_NE(odd.find(R"("http://x\"+alert(1)+\"")"), std::string::npos) << odd;
}

TEST(Bridge, TheMediaFilterMatchesExtensionsInAnyCase) {
  for (const char* name : {"a.mov", "CLIP.MOV", "x.Mp4", "song.flac", "a.b.TIFF", "pic.webp", "v.dxv", "s.AAC"})
    EXPECT_TRUE(isMediaName(name)) << name;
  // The last dot decides: "a.mov.txt" fails on its ending, and "amov" has no dot at all.
  for (const char* name : {"a.txt", "mov", "a.mov.txt", "a.", "", "a.mo", "amov"})
    EXPECT_FALSE(isMediaName(name)) << name;
  EXPECT_EQ(mediaPatterns().size(), 28u);
  EXPECT_EQ(mediaPatterns().front(), "*.mov");
  EXPECT_EQ(mediaPatterns().back(), "*.aac");
}

}  // namespace
}  // namespace cuebolt::desktop
