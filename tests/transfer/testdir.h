#pragma once
// A temporary folder for one test, removed at its end.
#include <fstream>
#include <random>
#include <string>

#include "base/files.h"
#include "base/ids.h"

namespace cuebolt::transfer {

struct TestDir {
  fs::path path = fs::temp_directory_path() / ("cbt-transfer-" + newId());
  TestDir() { fs::create_directories(path); }
  ~TestDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

inline void writeBytes(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Bytes that differ from position to position, the same for one seed.
inline std::string patterned(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace cuebolt::transfer
