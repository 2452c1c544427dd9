#pragma once
// Keys and URL hosts of peer addresses. An IPv6 link-local peer address is only
// usable with its zone, and the system may report a zone by interface name or by
// index; keys always carry the index so one address has one key.
#include <string>
#include <string_view>

#include "netx/ip.h"
#include "netx/system.h"

namespace cuebolt::netx {

// True when the address text contains ":".
bool isIPv6(std::string_view addr);

// "" stays ""; a whole number stays as it is; an interface name becomes its index
// in decimal; an unknown name stays as it is.
std::string zoneIndex(const std::string& zone);
std::string zoneIndex(System& sys, const std::string& zone);

// The peer-address key: the text form, plus "%" and the zone index for a
// non-IPv4 address with a zone.
std::string addrKey(const IPAddr& ip, const std::string& zone);
std::string addrKey(System& sys, const IPAddr& ip, const std::string& zone);

// host:port, or [host]:port for an IPv6 host with its first "%" written "%25".
std::string urlHost(std::string_view host, int port);

}  // namespace cuebolt::netx
