#pragma once
// The configuration tests' fixture and helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "node/common/config.h"
#include "sys/folders.h"

namespace cuebolt::node {

namespace fs = std::filesystem;

using cuebolt::test::TempDir;

inline bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The default media folder follows the home folder (HOME on Linux, USERPROFILE on
// Windows); pin both so expectations can name it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      test::setEnv(name, "/home/crew");
    }
    media = sys::defaultMediaRoot();
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) test::setEnv(name, *v);
      else test::unsetEnv(name);
    }
  }
  TempDir tmp;
  // The system's default media folder for that home.
  std::string media;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace cuebolt::node
