#pragma once
// What the tests of job expansion share.
#include <filesystem>
#include <fstream>

namespace cuebolt::test {

// A small file at p, its folders made first.
inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace cuebolt::test
