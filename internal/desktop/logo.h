#pragma once
// The page files' logo (a PNG), built into the program; empty when the page files
// have none.
#include <span>

namespace cuebolt::desktop {

extern const std::span<const unsigned char> kLogoPng;

}  // namespace cuebolt::desktop
