/*
 * Parses, prints and tests IP addresses and subnets held as bytes in network order. IPv4 questions
 * go through to4, which reduces the mapped form ::ffff:a.b.c.d to four bytes, so u32, isLoopback,
 * string and an IPv4 subnet's contains treat both forms alike. Equality does not: it compares size
 * and bytes, so callers that mix the forms should convert with to4 first.
 */
#include "netx/ip.h"

#include <boost/asio/ip/address_v6.hpp>

#include <cstring>

#include <fmt/format.h>

namespace cuebolt::netx {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t p[4] = {a, b, c, d};
  return fromBytes(p, 4);
}

// Bytes beyond n stay zero, which the defaulted comparison of the whole array relies on.
IPAddr IPAddr::fromBytes(const uint8_t* p, size_t n) {
  IPAddr r;
  if (n != 4 && n != 16) return r;
  std::memcpy(r.b_.data(), p, n);
  r.n_ = static_cast<uint8_t>(n);
  return r;
}

IPAddr IPAddr::fromU32(uint32_t v) {
  return v4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v));
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    // Exactly four decimal numbers 0..255 without leading zeros, read here: the
    // system parsers of some platforms also take "10.1" or octal-looking "010".
    uint8_t b[4];
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0 && (at >= s.size() || s[at++] != '.')) return std::nullopt;
      size_t start = at;
      unsigned v = 0;
      while (at < s.size() && at - start < 3 && s[at] >= '0' && s[at] <= '9') v = v * 10 + (s[at++] - '0');
      // Rejects an empty part, a value over 255 and a leading zero: "0" passes, "010" does not. A
      // fourth digit is left unread and fails the following dot or end check.
      if (at == start || v > 255 || (at - start > 1 && s[start] == '0')) return std::nullopt;
      b[part] = static_cast<uint8_t>(v);
    }
    if (at != s.size()) return std::nullopt;
    return fromBytes(b, 4);
  }
  // The Asio parser accepts a zone, but to_bytes would drop it silently, so such text is refused
  // first.
  if (s.find('%') != std::string::npos) return std::nullopt;
  auto a = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  auto b = a.to_bytes();
  return fromBytes(b.data(), 16);
}

std::optional<IPAddr> IPAddr::to4() const {
  if (n_ == 4) return *this;
  if (n_ == 16 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0) return fromBytes(b_.data() + 12, 4);
  return std::nullopt;
}

uint32_t IPAddr::u32() const {
  auto a = to4();
  if (!a) return 0;
  const uint8_t* p = a->bytes();
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool IPAddr::isLinkLocal6() const {
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
  // pass.
  return n_ == 16 && !is4() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddr::isLoopback() const {
  if (auto a = to4()) return a->b_[0] == 127;
  if (n_ != 16) return false;
  for (int i = 0; i < 15; ++i)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

std::string IPAddr::string() const {
  if (auto a = to4()) return fmt::format("{}.{}.{}.{}", a->b_[0], a->b_[1], a->b_[2], a->b_[3]);
  if (n_ != 16) return "";
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of two or more zero words becomes "::" (the first of equal runs).
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step. 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

// Only the argument is masked, so ip must already be a network address; with host bits set it
// would match nothing.
bool IPNet::contains(const IPAddr& a) const {
  if (ip.size() == 4) {
    auto a4 = a.to4();
    if (!a4 || mask.size() != 4) return false;
    return (a4->u32() & mask.u32()) == ip.u32();
  }
  if (ip.size() != 16 || a.size() != 16 || mask.size() != 16) return false;
  for (int i = 0; i < 16; ++i)
    if ((a.bytes()[i] & mask.bytes()[i]) != ip.bytes()[i]) return false;
  return true;
}

std::optional<int> maskPrefix(const IPAddr& mask) {
  if (mask.size() != 4) return std::nullopt;
  uint32_t m = mask.u32();
  int p = 0;
  while (p < 32 && (m & (0x80000000u >> p))) ++p;
  uint32_t want = p == 0 ? 0 : 0xffffffffu << (32 - p);
  if (m != want) return std::nullopt;
  return p;
}

}  // namespace cuebolt::netx
