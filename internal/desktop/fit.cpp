#include "desktop/fit.h"

#include <cstdint>

namespace cuebolt::desktop {

std::optional<Rect> fitWorkArea(const Rect& a) {
  if (a.width < 400 || a.height < 300) return std::nullopt;
  // 64-bit products: a work area is never that large, but the sum must not wrap.
  int w = static_cast<int>(int64_t{a.width} * 80 / 100);
  int h = static_cast<int>(int64_t{a.height} * 88 / 100);
  return Rect{a.x + (a.width - w) / 2, a.y + (a.height - h) / 2, w, h};
}

Rect startSize(int width, int height) {
  return Rect{0, 0, width < 800 ? 1360 : width, height < 500 ? 900 : height};
}

}  // namespace cuebolt::desktop
