/*
 * Checks the window's size arithmetic on plain rectangles: placement within a work area, and the
 * size used when a request is too small.
 */
#include "desktop/fit.h"

#include <gtest/gtest.h>

namespace cuebolt::desktop {
namespace {

TEST(FitWorkArea, EightyByEightyEightPercentCentredInTheWorkArea) {
  // Fractions are dropped: 88% of 1040 is 915.2, so 915 high, and half of the 125 left over gives
  // y = 62. The area's own origin is then added, as with 40 + 41 = 81 under the top panel.
  struct Case {
    const char* why;
    Rect area;
    std::optional<Rect> want;
  } cases[] = {
      {"a full HD desktop with a bottom panel", {0, 0, 1920, 1040}, Rect{192, 62, 1536, 915}},
      {"a top panel moves the window down", {0, 40, 1280, 680}, Rect{128, 81, 1024, 598}},
      {"a whole full HD screen", {0, 0, 1920, 1080}, Rect{192, 65, 1536, 950}},
      {"a work area right of a side panel", {64, 0, 1856, 1080}, Rect{64 + 186, 65, 1484, 950}},
      {"a work area left of the origin", {-1920, 0, 1920, 1080}, Rect{-1920 + 192, 65, 1536, 950}},
      {"smallest work area that is fitted", {0, 0, 400, 300}, Rect{40, 18, 320, 264}},
      {"too narrow", {0, 0, 390, 800}, std::nullopt},
      {"too low", {0, 0, 1920, 299}, std::nullopt},
      {"nothing readable", {0, 0, 0, 0}, std::nullopt},
      {"a negative size", {0, 0, -1920, 1080}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fitWorkArea(c.area), c.want) << c.why;
}

TEST(FitWorkArea, RequestsTooSmallToWorkInGetTheStartSize) {
  // Width and height are judged separately: 799 becomes 1360 while 900 stays, and 499 becomes 900
  // while 800 stays.
  EXPECT_EQ(startSize(700, 450), (Rect{0, 0, 1360, 900}));
  EXPECT_EQ(startSize(799, 900), (Rect{0, 0, 1360, 900}));
  EXPECT_EQ(startSize(800, 499), (Rect{0, 0, 800, 900}));
  EXPECT_EQ(startSize(1024, 700), (Rect{0, 0, 1024, 700}));
  EXPECT_EQ(startSize(-5, -5), (Rect{0, 0, 1360, 900}));
}

}  // namespace
}  // namespace cuebolt::desktop
