#pragma once
// A running SHA-256 whose state can be saved and restored, so a resumed partial file
// need not be read again. The saved form is our own and stable within a process:
//   "cbs1" | eight 32-bit chaining words, big-endian | the 64-byte block buffer |
//   total bytes hashed, 64-bit big-endian            (108 bytes)
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cuebolt::transfer {

class Sha256 {
 public:
  Sha256();
  void reset();
  void update(const void* p, size_t n);
  // The digest of what was fed so far; the running state is left as it is.
  std::array<uint8_t, 32> digest() const;
  // The digest as 64 lowercase hexadecimal characters.
  std::string hex() const;
  // Total bytes fed so far.
  uint64_t length() const;

  std::string saveState() const;
  // Restores a saved state; false (and the hash unchanged) when the form is not valid.
  bool restoreState(std::string_view saved);

 private:
  // Room for the library's context; checked against its real size where it is used.
  alignas(8) unsigned char ctx_[128];
};

// The SHA-256 of bytes, in lowercase hexadecimal.
std::string sha256Hex(std::string_view data);

}  // namespace cuebolt::transfer
