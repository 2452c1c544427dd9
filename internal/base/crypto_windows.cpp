#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "base/crypto.h"
#include "base/error.h"

namespace cuebolt::crypto {

namespace {

bool ok(NTSTATUS s) { return s >= 0; }

PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// One hash (or HMAC, with a key) over the data.
std::string hashOnce(ULONG flags, std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, flags)))
    throw Error("SHA-256 is not available");
  BCRYPT_HASH_HANDLE h = nullptr;
  std::string out(32, '\0');
  bool good = ok(BCryptCreateHash(alg, &h, nullptr, 0, key.empty() ? nullptr : bytes(key),
                                  static_cast<ULONG>(key.size()), 0)) &&
              ok(BCryptHashData(h, bytes(data), static_cast<ULONG>(data.size()), 0)) &&
              ok(BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), 32, 0));
  if (h) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!good) throw Error("SHA-256 failed");
  return out;
}

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !ok(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw Error("random source failed");
  return out;
}

std::string sha256(std::string_view data) { return hashOnce(0, {}, data); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  // BCrypt takes an empty key as "no key"; HMAC under an empty key is the HMAC of a
  // key of zero bytes, which a one-byte zero key pads to the same block.
  std::string k(key);
  if (k.empty()) k.assign(1, '\0');
  return hashOnce(BCRYPT_ALG_HANDLE_HMAC_FLAG, k, data);
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    throw Error("PBKDF2 failed");
  std::string key(len, '\0');
  bool good = ok(BCryptDeriveKeyPBKDF2(alg, bytes(password), static_cast<ULONG>(password.size()), bytes(salt),
                                       static_cast<ULONG>(salt.size()), static_cast<ULONGLONG>(iterations),
                                       reinterpret_cast<PUCHAR>(key.data()), static_cast<ULONG>(len), 0));
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!good) throw Error("PBKDF2 failed");
  return key;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace cuebolt::crypto
