#pragma once
// IP addresses as plain values: 4 bytes for IPv4, 16 for IPv6, none when unset.
// Text forms follow the usual conventions peers already key their tables by:
// dotted decimal for IPv4 (also for an IPv4-mapped IPv6 address) and the shortest
// lower-case form for IPv6. A zone ("%eth0", "%12") is never part of an IPAddr;
// callers carry it beside the address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cuebolt::netx {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // n must be 4 or 16; any other size gives the empty address.
  static IPAddr fromBytes(const uint8_t* p, size_t n);
  static IPAddr fromU32(uint32_t v);  // host order, IPv4
  // Dotted decimal or IPv6 text without zone; nullopt when it is neither.
  static std::optional<IPAddr> parse(std::string_view text);

  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const uint8_t* bytes() const { return b_.data(); }

  // The 4-byte form of an IPv4 address, also of an IPv4-mapped IPv6 address.
  std::optional<IPAddr> to4() const;
  bool is4() const { return to4().has_value(); }
  // Host-order value of an IPv4 (or mapped) address; 0 for anything else.
  uint32_t u32() const;
  // fe80::/10, an IPv6 link-local unicast address.
  bool isLinkLocal6() const;
  bool isLoopback() const;

  std::string string() const;

  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t n_ = 0;
};

// A subnet: its network address (IP AND mask) and its mask, both 4 bytes for IPv4.
struct IPNet {
  IPAddr ip;
  IPAddr mask;
  bool contains(const IPAddr& a) const;
  bool operator==(const IPNet& o) const = default;
};

// Prefix length of a mask made of leading ones then zeros; nullopt otherwise.
std::optional<int> maskPrefix(const IPAddr& mask);

}  // namespace cuebolt::netx
