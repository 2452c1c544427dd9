#pragma once
// Positional reads of a file for the probe: every read asks the system for exactly
// the bytes wanted (the stream is unbuffered), so skipping media data costs nothing.
#include <cstdint>
#include <fstream>
#include <string>

namespace cuebolt::media {

class Reader {
 public:
  // Opens the file; throws Error when it cannot.
  explicit Reader(const std::string& path);
  uint64_t size() const { return size_; }
  // Reads exactly n bytes at off into out; throws Error on a failed or short read.
  void readAt(uint64_t off, size_t n, unsigned char* out);

 private:
  std::string path_;
  std::filebuf buf_;
  uint64_t size_ = 0;
};

inline uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t be64(const unsigned char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t le32(const unsigned char* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace cuebolt::media
