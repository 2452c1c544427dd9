// The markers of a clip's name, found by scanning: where they start and end decides
// what a name leaves behind, so the cases pin the edges.
#include "match/markers.h"

#include <gtest/gtest.h>

namespace cuebolt::match {
namespace {

TEST(Markers, TheLeadingNumberEndsAtItsLastMarkWhenALetterFollows) {
  struct Case {
    std::string_view in;
    bool found;
    std::string_view digits;
    size_t end;
  } cases[] = {
      {"  12.3_song", true, "12.3", 7},
      {"12.34x", true, "12", 3},  // "x" cannot follow a number: it ends before its last mark
      {"1,2.3 - a", true, "1,2.3", 8},
      {"12.", true, "12", 3},
      {"7", true, "7", 1},
      {"7a", false, "", 0},
      {"a7", false, "", 0},
      {" ", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string_view digits;
    size_t end = 0;
    ASSERT_EQ(leadingNumber(c.in, digits, end), c.found) << c.in;
    if (!c.found) continue;
    EXPECT_EQ(digits, c.digits) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
}

TEST(Markers, EachMarkerTakesItsSeparatorsAndOverlapsNothing) {
  using Erase = bool (*)(std::string&);
  struct Case {
    Erase erase;
    std::string_view in, out;
  } cases[] = {
      {eraseVersions, " song v2 ", " song "},
      {eraseVersions, " song ver 12b_x ", " song x "},
      {eraseVersions, " song v12345 ", " song v12345 "},  // five digits are no version
      {eraseVersions, "v3 song", " song"},                // the start of the text opens one
      {eraseVersions, " rev1-rev2 ", " rev2 "},           // the "-" went with the first
      {eraseNoise, " song final copy_x ", " song copy_x "},
      {eraseNoise, " song updated ", " song "},
      {eraseNoise, " song ban sao ", " song "},
      {eraseNoise, " song finale ", " song finale "},
      {eraseCopyCounts, "song ( 2 )(13)", "song   "},
      {eraseCopyCounts, "song (1234)", "song (1234)"},
      {eraseDates, " a 20261218 b 261218 c 2026-12.18 ", " a b c "},
      {eraseDates, " a 2026121 ", " a 2026121 "},
  };
  for (const auto& c : cases) {
    std::string s(c.in);
    EXPECT_EQ(c.erase(s), c.in != c.out) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Markers, AStampCountsOnlyAtTheEndAndFromTheStartOfItsSpaces) {
  EXPECT_EQ(stampStart("clip  18.12.2026 01h09p"), 4u);
  EXPECT_EQ(stampStart("clip 1.2.2026 1h9p (2)"), 4u);
  EXPECT_EQ(stampStart("clip 1.2.2026 1h9p x"), std::nullopt);
  EXPECT_EQ(stampStart("clip 1.2.20261 1h9p"), std::nullopt);
  EXPECT_EQ(stampStart("clip 123.2.2026 1h9p"), std::nullopt);
}

}  // namespace
}  // namespace cuebolt::match
