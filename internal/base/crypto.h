#pragma once
// The few cryptographic operations the node needs, from the platform's own library:
// OpenSSL on Linux, BCrypt on Windows. Each throws Error when the library fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace cuebolt::crypto {

// `n` bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);

// SHA-256 of the data, as 32 raw bytes.
std::string sha256(std::string_view data);

// HMAC-SHA-256 of the data under the key, as 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// PBKDF2 with HMAC-SHA-256: `len` raw key bytes.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len);

// Whether a and b are equal, in a time that depends only on their lengths.
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace cuebolt::crypto
