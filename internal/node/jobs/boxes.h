#pragma once
// The two drop boxes of the operator page: "drop" (files placed into Resolume) and
// "copy" (files kept in the targets' media folders). Each can be locked on this
// machine; every path that accepts files for a box asks boxLocked first.
#include <string>

namespace cuebolt::node {

struct Config;

inline constexpr const char* kDropTitle = "Thả vào Resolume";
inline constexpr const char* kCopyTitle = "Thả vào thư mục update";

// The empty text when the box is open, else the message that names this machine.
std::string boxLocked(const Config& c, bool copy);

}  // namespace cuebolt::node
