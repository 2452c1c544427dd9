#pragma once
// Shared by the fuzz targets: the input as text and the one outcome of bad input
// that is expected. A parser may refuse hostile bytes with Error; any other
// exception escapes to libFuzzer and is reported, like a crash, a sanitizer report
// or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cuebolt::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte, so one input feeds several fields.
inline std::vector<std::string> fields(std::string_view in, size_t atMost) {
  std::vector<std::string> out;
  while (out.size() + 1 < atMost) {
    auto n = in.find('\0');
    if (n == std::string_view::npos) break;
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n + 1);
  }
  out.emplace_back(in);
  out.resize(atMost);
  return out;
}

template <class Fn>
void refusedWithError(Fn&& fn) {
  try {
    fn();
  } catch (const Error&) {
  }
}

}  // namespace cuebolt::fuzz
