// The two engines behind Pattern must read the program's patterns alike.
#include "base/pattern.h"

#include <gtest/gtest.h>

namespace cuebolt {
namespace {

TEST(Pattern, FindsGroupsLeftmostFirstAndGreedy) {
  Pattern p(R"((\d+)(?:[.,](\d+))?)");
  std::string_view g[3];
  ASSERT_TRUE(p.find("ab 12.5 and 7", g));
  EXPECT_EQ(g[0], "12.5");
  EXPECT_EQ(g[1], "12");
  EXPECT_EQ(g[2], "5");
  ASSERT_TRUE(p.find("x 7", g));
  EXPECT_EQ(g[1], "7");
  EXPECT_TRUE(g[2].empty());  // took no part
  EXPECT_FALSE(p.find("no digits", g));
  // Anchored: only a match at the start counts.
  EXPECT_FALSE(p.find("x 7", g, true));
  ASSERT_TRUE(p.find("7 x", g, true));
  EXPECT_EQ(g[0], "7");
}

TEST(Pattern, EndsAnchorToTheWholeTextAndWordEdgesAreAscii) {
  Pattern host("^[a-zA-Z0-9][a-zA-Z0-9.\\-]{0,252}$");
  EXPECT_TRUE(host.fullMatch("show-pc.local"));
  EXPECT_FALSE(host.fullMatch("-bad"));
  EXPECT_FALSE(host.fullMatch("a\nb"));
  EXPECT_FALSE(host.fullMatch("máy"));
  Pattern ip(R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)");
  std::string_view g[2];
  ASSERT_TRUE(ip.find("  10.0.0.7    00-11-22 dynamic", g));
  EXPECT_EQ(g[1], "10.0.0.7");
  EXPECT_FALSE(ip.find("x10.0.0.7", g));
}

TEST(Pattern, ReplacesEveryMatchWithoutOverlapAndTakesTheTextAsItIs) {
  Pattern noise(R"((^|[ _\-])(final|copy)($|[ _\-]))");
  std::string s = "song final copy_x";
  EXPECT_TRUE(noise.replaceAll(s, " "));
  // " final " took the space before "copy": no overlap, so "copy" stays.
  EXPECT_EQ(s, "song copy_x");
  std::string t = "a.b";
  EXPECT_TRUE(Pattern(R"(\.)").replaceAll(t, R"(\1$&)"));
  EXPECT_EQ(t, R"(a\1$&b)");
  std::string u = "nothing";
  EXPECT_FALSE(Pattern("z").replaceAll(u, "y"));
  EXPECT_EQ(u, "nothing");
}

TEST(Pattern, ABadPatternIsRefusedWhenMade) { EXPECT_ANY_THROW(Pattern("(unclosed")); }

}  // namespace
}  // namespace cuebolt
