#pragma once

namespace cuebolt::sys {

// Lowers the scheduling priority of every thread of the process (Linux keeps a nice
// value per thread; threads started later inherit it from their creator). Never
// raises a priority; failures are ignored.
void lowerPriority();

// The nice value lowerPriority() sets.
inline constexpr int kLowNice = 10;

}  // namespace cuebolt::sys
