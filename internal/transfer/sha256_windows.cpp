// SHA-256 in our own code. Windows' own library (BCrypt) hashes but cannot hand out or
// take back the running state that a resumed download continues from, so the state
// is kept here; the saved form is the same as everywhere. Blocks go through the
// processor's SHA instructions where it has them (every file received is hashed, and
// plain code is several times slower), else through plain code.
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "transfer/sha256.h"
#include "transfer/sha256_blocks.h"

namespace cuebolt::transfer {
namespace {

struct State {
  uint32_t h[8];
  unsigned char data[64];  // the bytes of the block not yet complete
  uint64_t len;            // bytes fed in all
};
static_assert(sizeof(State) <= 128, "the state does not fit the room kept for it");

constexpr char kMagic[4] = {'c', 'b', 's', '1'};
constexpr size_t kSavedSize = 4 + 32 + 64 + 8;

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One constant per round, in round order. The plain code takes them singly, the SHA instructions
// load four neighbours at a time.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

State* stateOf(unsigned char* p) { return reinterpret_cast<State*>(p); }
const State* stateOf(const unsigned char* p) { return reinterpret_cast<const State*>(p); }

// n must lie between 1 and 31: at 0 or 32 one of the shifts would be by the full width, which C++
// leaves undefined.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint64_t getBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void putBE64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void compressOne(uint32_t h[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = static_cast<uint32_t>(getBE(block + 4 * i, 4));
  // Each further word builds on those 2, 7, 15 and 16 places back, so the array must be filled
  // upwards: w[16] comes from w[14], w[9], w[1] and w[0].
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working word is called k because h is already the array.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The words move along from the last to the first, so that each is passed on before it is
    // overwritten. t1 and t2 are computed before that because they need the old values.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

}  // namespace

namespace sha256blocks {

void compressPlain(uint32_t h[8], const unsigned char* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) compressOne(h, data);
}

// True only when all three instruction sets that compressShaNi is compiled for are present;
// without one of them it could stop on an illegal instruction.
bool hasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Taken out before the next query, which overwrites c.
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The chaining words are kept as the instructions want them: ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaNi(uint32_t h[8], const unsigned char* data,
                                                                size_t blocks) {
  // Reverses the bytes within each 32-bit lane, because message words are big-endian and the
  // processor is not: bytes 61 62 63 80 become 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The vector names list the words from the highest lane to the lowest, so loading h[0] to h[3]
  // gives dcba. The shuffles below regroup the two halves without changing a word.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w[4];  // the last sixteen words of the message schedule, four at a time
#pragma GCC unroll 16
    // Each pass does four rounds, so sixteen passes make the 64.
    for (int g = 0; g < 16; ++g) {
      __m128i m;
      if (g < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
      } else {
        // w is a ring whose oldest entry is w[g % 4]. At g = 4, back4 to back1 hold words 0-3,
        // 4-7, 8-11 and 12-15, and the new words 16-19 then replace 0-3.
        const __m128i& back4 = w[g % 4];
        const __m128i& back3 = w[(g + 1) % 4];
        const __m128i& back2 = w[(g + 2) % 4];
        const __m128i& back1 = w[(g + 3) % 4];
        // msg1 covers the words 16 and 15 places back, and the alignr picks those 7 back: for
        // words 16-19 it yields 9-12. msg2 must come last, because words 18 and 19 depend on 16
        // and 17, which it works out itself.
        m = _mm_add_epi32(_mm_sha256msg1_epu32(back4, back3), _mm_alignr_epi8(back1, back2, 4));
        m = _mm_sha256msg2_epu32(m, back1);
      }
      w[g % 4] = m;
      __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      // One instruction does two rounds with the two low lanes of k and returns the new ABEF; the
      // old ABEF serves as the new CDGH. So the variables swap roles here, and the second call
      // below swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // Brings the two upper sums down to the lanes that the next two rounds read.
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Undoes the regrouping done on entry, so h leaves in the same order as from compressPlain and
  // either function can continue the other's state.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace sha256blocks

namespace {

// Chosen on first use, so a hash made while statics are still being set up works too.
void compress(uint32_t h[8], const unsigned char* data, size_t blocks) {
  using Blocks = void (*)(uint32_t*, const unsigned char*, size_t);
  static const Blocks kChosen =
      sha256blocks::hasShaInstructions() ? sha256blocks::compressShaNi : sha256blocks::compressPlain;
  if (blocks > 0) kChosen(h, data, blocks);
}

}  // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
  // Also sets len to 0, which marks the block buffer as empty.
  std::memset(ctx_, 0, sizeof ctx_);
  std::memcpy(stateOf(ctx_)->h, kInit, sizeof kInit);
}

// Tops up a pending block first, then hashes whole blocks straight from the input and keeps the
// rest. With 50 bytes pending, feeding 100 takes 14 to fill the block, hashes 64 directly and
// keeps 22.
void Sha256::update(const void* p, size_t n) {
  State& s = *stateOf(ctx_);
  const auto* in = static_cast<const unsigned char*>(p);
  // Must be read before len grows, as it is the fill of the buffer from earlier calls.
  size_t have = static_cast<size_t>(s.len % 64);
  s.len += n;
  if (have > 0) {
    size_t take = std::min(n, 64 - have);
    std::memcpy(s.data + have, in, take);
    in += take;
    n -= take;
    // The input is used up and the block still has a gap; compressing it now would hash leftover
    // bytes.
    if (have + take < 64) return;
    compress(s.h, s.data, 1);
  }
  compress(s.h, in, n / 64);
  in += n / 64 * 64;
  n %= 64;
  if (n > 0) std::memcpy(s.data, in, n);
}

std::array<uint8_t, 32> Sha256::digest() const {
  // Padding and the last blocks change the state, so they are applied to a copy.
  State s = *stateOf(ctx_);
  const uint64_t bits = s.len * 8;
  size_t have = static_cast<size_t>(s.len % 64);
  // There is room for this marker, since at most 63 bytes are ever pending.
  s.data[have++] = 0x80;
  // The last 8 bytes of the final block belong to the length. With 55 bytes pending the marker
  // ends at 56 and one block is enough; with 56 it ends at 57, so this block is closed with zeros
  // and another one carries the length.
  if (have > 56) {
    std::memset(s.data + have, 0, 64 - have);
    compress(s.h, s.data, 1);
    have = 0;
  }
  std::memset(s.data + have, 0, 56 - have);
  // The length in bits, big-endian: after 3 bytes, s.data[63] is 24 and the seven before it are 0.
  for (int i = 0; i < 8; ++i) s.data[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compress(s.h, s.data, 1);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * j));
  return out;
}

std::string Sha256::hex() const {
  auto d = digest();
  return hexEncode(d.data(), d.size());
}

uint64_t Sha256::length() const { return stateOf(ctx_)->len; }

std::string Sha256::saveState() const {
  const State& s = *stateOf(ctx_);
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kSavedSize);
  for (auto w : s.h) putBE32(out, w);
  // Bytes past len % 64 may be left over from earlier blocks. They do not affect the hash, as
  // update and digest overwrite them before the block is compressed.
  out.append(reinterpret_cast<const char*>(s.data), 64);
  putBE64(out, s.len);
  return out;
}

bool Sha256::restoreState(std::string_view saved) {
  if (saved.size() != kSavedSize || std::memcmp(saved.data(), kMagic, sizeof kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(saved.data()) + sizeof kMagic;
  uint64_t len = getBE(p + 32 + 64, 8);
  // Keeps the bit count that digest computes, len * 8, within 64 bits.
  if (len > (UINT64_MAX >> 3)) return false;
  State s{};
  for (int i = 0; i < 8; ++i) s.h[i] = static_cast<uint32_t>(getBE(p + 4 * i, 4));
  std::memcpy(s.data, p + 32, 64);
  // This also restores the fill of the block buffer, which is taken from len % 64 wherever it is
  // needed.
  s.len = len;
  std::memcpy(ctx_, &s, sizeof s);
  return true;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

}  // namespace cuebolt::transfer
