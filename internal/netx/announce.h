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
// empty, "lock", "keep" and "al" when false. Readers ignore unknown keys and take
// a missing key as empty, zero or false. "g" (the group) only sorts machines into
// crews; it is not a secret.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace cuebolt::netx {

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
  bool operator==(const Announce& o) const = default;
};

OJson toOJson(const Announce& a);
// Lenient reading; throws Error when a known key has a value of the wrong type.
void fromJSON(const Json& j, Announce& a);

// Compact JSON text of a record.
std::string encodeAnnounce(const Announce& a);
// nullopt when the bytes are not JSON, not an object, or a known key has a value
// of the wrong type.
std::optional<Announce> decodeAnnounce(std::string_view data);

}  // namespace cuebolt::netx
