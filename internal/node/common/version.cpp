/*
 * Turns dotted versions into number lists and lets the first differing part decide.
 */
#include "node/common/version.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace cuebolt::node {

namespace {

std::vector<uint64_t> parts(std::string_view text) {
  std::string s = trimSpace(text);
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  std::vector<uint64_t> out;
  for (auto& part : split(s, '.')) {
    if (part.empty() || part[0] < '0' || part[0] > '9') break;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool versionAtLeast(std::string_view version, std::string_view min) {
  auto have = parts(version);
  // Without this, an unreadable version would count as zeros and pass a minimum of "0".
  if (have.empty()) return false;
  for (size_t i = 0; auto want : parts(min)) {
    // "1.7" against "1.7.1": the third part reads as 0, below 1, so the result is false.
    uint64_t got = i < have.size() ? have[i] : 0;
    ++i;
    if (got != want) return got > want;
  }
  return true;
}

}  // namespace cuebolt::node
