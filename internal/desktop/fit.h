#pragma once
// Where the window goes: a share of the desktop's work area, centred in it.
#include <optional>

namespace cuebolt::desktop {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The window covers 80 % of the work area's width and 88 % of its height, centred
// in it (integer arithmetic, truncating). A work area narrower than 400 or lower
// than 300 gives nothing: the window then keeps the size it was made with.
std::optional<Rect> fitWorkArea(const Rect& workArea);

// The size a window is made with before the fit: requests too small to work in
// (below 800 × 500) become 1360 × 900.
Rect startSize(int width, int height);

}  // namespace cuebolt::desktop
