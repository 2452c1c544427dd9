#pragma once
#include <cstddef>
#include <string>

namespace cuebolt {

// n random bytes from the system's cryptographic source, as lowercase hex.
std::string randomHex(size_t bytes);
// Node and job ids: 16 lowercase hex characters from 8 random bytes.
inline std::string newId() { return randomHex(8); }
// Session keys: 64 lowercase hex characters.
inline std::string newKey() { return randomHex(32); }

}  // namespace cuebolt
