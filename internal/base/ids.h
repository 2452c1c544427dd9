#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace cuebolt {

// n random bytes from the system's cryptographic source, as lowercase hex.
std::string randomHex(size_t bytes);
// Node and job ids: 16 lowercase hex characters from 8 random bytes.
inline std::string newId() { return randomHex(8); }
// Session keys: 64 lowercase hex characters.
inline std::string newKey() { return randomHex(32); }

// Whether an id from outside (a job's, a node's) has the form ids have: 1 to 64
// letters, digits, "-" or "_". Such an id goes into a request path as it is; any
// other is refused before it is used.
inline bool idForm(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_'))
      return false;
  return true;
}

}  // namespace cuebolt
