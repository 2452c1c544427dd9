#pragma once
// What the media tests share.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

namespace cuebolt::test {

// A path as a query value, percent-encoded but for its separators and plain letters.
inline std::string q(const std::filesystem::path& p) {
  std::string out;
  for (unsigned char ch : p.string()) {
    if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace cuebolt::test
