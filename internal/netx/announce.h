#pragma once
// The presence record of a node. It travels as one compact JSON object per
// discovery datagram, and is the reply of the peer API's ping and hello routes.
//
//   {"app":"cuebolt","t":"a","id":"…","name":"…","g":"…","port":8080,"os":"Linux",
//    "ver":"1.7.0","boot":1700000000000,"recv":true,"res":"ok","lock":true,
//    "keep":true,"al":true,"via":"direct","viaIP":"169.254.3.4"}
//
// "t" is "q" (query: answer me now) or "a" (announcement) in datagrams and empty in
// the ping reply, but is always written; "res", "via" and "viaIP" are left out when
// empty, "lock", "keep" and "al" when false, "addrs" when empty. Readers ignore unknown keys and take
// a missing key as empty, zero or false. "g" (the group) only sorts machines into
// crews; it is not a secret.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"

namespace cuebolt::netx {

using cuebolt::fromJSON;
using cuebolt::toOJson;

inline constexpr std::string_view kAppID = "cuebolt";

struct Announce {
  std::string app;
  std::string t;
  std::string id;
  std::string name;
  std::string g;
  int port = 0;
  std::string os;
  std::string ver;
  int64_t boot = 0;
  bool recv = false;
  std::string res;
  bool lock = false;
  bool keep = false;
  bool al = false;
  std::string via;
  std::string viaIp;
  // The node's own addresses (IPv4, and IPv6 link-local without zone), in the ping
  // and hello replies only, never in datagrams: a node that hears another at an
  // address it does not know it at asks it at a known one whether that address is
  // its own.
  std::vector<std::string> addrs;
  bool operator==(const Announce& o) const = default;
  // Read leniently (fromJSON throws Error only when a known key has a value of the
  // wrong type) and written in this order.
  static constexpr auto kFields = std::tuple{
      field("app", &Announce::app),
      field("t", &Announce::t),
      field("id", &Announce::id),
      field("name", &Announce::name),
      field("g", &Announce::g),
      field("port", &Announce::port),
      field("os", &Announce::os),
      field("ver", &Announce::ver),
      field("boot", &Announce::boot),
      field("recv", &Announce::recv),
      field("res", &Announce::res, IfEmpty::Omit),
      field("lock", &Announce::lock, IfEmpty::Omit),
      field("keep", &Announce::keep, IfEmpty::Omit),
      field("al", &Announce::al, IfEmpty::Omit),
      field("via", &Announce::via, IfEmpty::Omit),
      field("viaIP", &Announce::viaIp, IfEmpty::Omit),
      field("addrs", &Announce::addrs, IfEmpty::Omit),
  };
};

// Compact JSON text of a record.
std::string encodeAnnounce(const Announce& a);
// nullopt when the bytes are not JSON, not an object, or a known key has a value
// of the wrong type.
std::optional<Announce> decodeAnnounce(std::string_view data);

}  // namespace cuebolt::netx
