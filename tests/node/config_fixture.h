#pragma once
// The configuration tests' fixture and helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "harness/harness.h"
#include "node/common/config.h"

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

// The default media folder follows HOME; pin it so expectations can name it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    test::setEnv("HOME", "/home/crew");
  }
  void TearDown() override {
    if (oldHome_) test::setEnv("HOME", *oldHome_);
    else test::unsetEnv("HOME");
  }
  static constexpr const char* kMedia = "/home/crew/Cuebolt/Media";
  TempDir tmp;

 private:
  std::optional<std::string> oldHome_;
};

}  // namespace cuebolt::node
