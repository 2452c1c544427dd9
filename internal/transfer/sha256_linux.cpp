// The low-level SHA-256 interface is the one whose state can be read and written
// back; OpenSSL 3 marks it deprecated but keeps it, with the same accelerated code
// as the EVP interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "transfer/sha256.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/text.h"

namespace cuebolt::transfer {
namespace {

static_assert(sizeof(SHA256_CTX) <= 128, "SHA256_CTX does not fit the room kept for it");
constexpr char kMagic[4] = {'c', 'b', 's', '1'};
constexpr size_t kSavedSize = 4 + 32 + 64 + 8;

SHA256_CTX* ctxOf(unsigned char* p) { return reinterpret_cast<SHA256_CTX*>(p); }
const SHA256_CTX* ctxOf(const unsigned char* p) { return reinterpret_cast<const SHA256_CTX*>(p); }

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void putBE64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
// Folds n bytes, most significant first: 01 02 gives 0x0102. More than 8 would push the first ones
// out of the result.
uint64_t getBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
  std::memset(ctx_, 0, sizeof ctx_);
  SHA256_Init(ctxOf(ctx_));
}

void Sha256::update(const void* p, size_t n) {
  // An empty input may come with a null pointer, so it is not handed to the library.
  if (n > 0) SHA256_Update(ctxOf(ctx_), p, n);
}

std::array<uint8_t, 32> Sha256::digest() const {
  // SHA256_Final pads and finishes the context it is given. Working on a copy lets the caller go
  // on feeding this hash.
  SHA256_CTX copy = *ctxOf(ctx_);
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &copy);
  return out;
}

std::string Sha256::hex() const {
  auto d = digest();
  return hexEncode(d.data(), d.size());
}

uint64_t Sha256::length() const {
  const auto* c = ctxOf(ctx_);
  // The library counts bits in two 32-bit halves. Three bytes fed leave Nh = 0 and Nl = 24, and 24
  // / 8 gives 3 again.
  return ((static_cast<uint64_t>(c->Nh) << 32) | c->Nl) / 8;
}

std::string Sha256::saveState() const {
  const auto* c = ctxOf(ctx_);
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kSavedSize);
  for (auto w : c->h) putBE32(out, w);
  // The whole buffer goes out, however few of its bytes are pending, so that the length after it
  // keeps a fixed offset.
  out.append(reinterpret_cast<const char*>(c->data), 64);
  putBE64(out, length());
  return out;
}

bool Sha256::restoreState(std::string_view saved) {
  if (saved.size() != kSavedSize || std::memcmp(saved.data(), kMagic, sizeof kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(saved.data()) + sizeof kMagic;
  uint64_t len = getBE(p + 32 + 64, 8);
  // The length becomes a bit count below; from 2^61 bytes on, the multiplication by 8 would
  // overflow 64 bits.
  if (len > (UINT64_MAX >> 3)) return false;
  SHA256_CTX c;
  std::memset(&c, 0, sizeof c);
  SHA256_Init(&c);
  for (int i = 0; i < 8; ++i) c.h[i] = static_cast<SHA_LONG>(getBE(p + 4 * i, 4));
  std::memcpy(c.data, p + 32, 64);
  uint64_t bits = len * 8;
  c.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  // The number of pending bytes is not saved, since the length gives it: after 100 bytes, one
  // block is done and 36 wait in the buffer.
  c.num = static_cast<unsigned int>(len % 64);
  c.md_len = SHA256_DIGEST_LENGTH;
  std::memcpy(ctx_, &c, sizeof c);
  return true;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

}  // namespace cuebolt::transfer
