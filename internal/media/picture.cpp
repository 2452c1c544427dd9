#include "media/picture.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/error.h"

namespace cuebolt::media {
namespace {

constexpr uint64_t kPictureLimit = 4 << 20;

// Reads within the first kPictureLimit bytes of the file only.
struct Head {
  Reader& f;
  uint64_t limit;
  const char* format;

  void read(uint64_t off, size_t n, unsigned char* out) {
    if (off + n > limit) fail();
    f.readAt(off, n, out);
  }
  [[noreturn]] void fail() const { throw Error(std::string("không đọc được ảnh ") + format); }
};

uint32_t crc32(const unsigned char* p, size_t n) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Info picture(const char* codec, uint32_t w, uint32_t h) {
  Info in;
  in.valid = true;
  in.decodeClass = "image";
  in.codec = codec;
  in.width = static_cast<int>(w);
  in.height = static_cast<int>(h);
  return in;
}

// Signature, then the IHDR chunk: length 13, width, height, five bytes, CRC.
Info png(Head h) {
  unsigned char b[33];
  h.read(0, sizeof b, b);
  if (be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) h.fail();
  if (crc32(b + 12, 17) != be32(b + 29)) h.fail();
  uint32_t w = be32(b + 16), ht = be32(b + 20);
  if (w == 0 || ht == 0 || w > 0x7FFFFFFF || ht > 0x7FFFFFFF) h.fail();
  return picture("PNG", w, ht);
}

bool isSOF(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Marker segments from the start of image up to the first frame header, each
// skipped by its length.
Info jpeg(Head h) {
  uint64_t pos = 2;
  unsigned char b[8];
  for (;;) {
    h.read(pos, 2, b);
    if (b[0] != 0xFF) h.fail();
    unsigned char m = b[1];
    while (m == 0xFF) {  // fill bytes before a marker
      h.read(++pos + 1, 1, &m);
    }
    pos += 2;
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;  // markers without a length
    if (m == 0xD8 || m == 0xD9 || m == 0xDA || m == 0x00) h.fail();  // no frame header first
    h.read(pos, 2, b);
    uint16_t len = be16(b);
    if (len < 2) h.fail();
    if (isSOF(m)) {
      if (len < 8) h.fail();
      h.read(pos + 2, 6, b);
      uint16_t height = be16(b + 1), width = be16(b + 3);
      if (width == 0 || height == 0) h.fail();
      return picture("JPEG", width, height);
    }
    pos += len;
  }
}

// Header and logical screen descriptor.
Info gif(Head h) {
  unsigned char b[13];
  h.read(0, sizeof b, b);
  return picture("GIF", le16(b + 6), le16(b + 8));
}

}  // namespace

Info probePicture(Reader& f) {
  uint64_t limit = std::min(f.size(), kPictureLimit);
  unsigned char sig[8] = {};
  size_t n = static_cast<size_t>(std::min<uint64_t>(limit, sizeof sig));
  f.readAt(0, n, sig);
  if (n >= 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0) return png({f, limit, "PNG"});
  if (n >= 2 && sig[0] == 0xFF && sig[1] == 0xD8) return jpeg({f, limit, "JPEG"});
  if (n >= 6 && (std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0))
    return gif({f, limit, "GIF"});
  throw Error("không nhận ra định dạng ảnh");
}

}  // namespace cuebolt::media
