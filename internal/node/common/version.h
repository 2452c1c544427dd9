#pragma once
// This program's version and name, the system it runs on, and comparing program
// versions of peers ("1.4.10" is at least "1.4.3").
#include <string_view>

namespace cuebolt::node {

inline constexpr const char* kVersion = "1.7.0";
inline constexpr const char* kProduct = "Cuebolt";

// The operating system this node runs on, as announced: "Linux" or "Windows"
// (system_linux.cpp, system_windows.cpp).
const char* systemName();

// Whether version is at least min, part by part as numbers. Surrounding white
// space is trimmed and one leading lower-case "v" dropped; each "."-separated part
// counts by its leading digits, and the first part without a leading digit ends
// the list. An empty list is never new enough; a part missing from version counts
// as 0, and parts beyond min's length are not looked at.
bool versionAtLeast(std::string_view version, std::string_view min);

}  // namespace cuebolt::node
