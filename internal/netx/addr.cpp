/*
 * Puts peer addresses into one text form for use as keys and in URLs. The overloads without a
 * System argument pass systemNet() to the others. A zone name is looked up at each call, so the
 * resulting key depends on the interfaces present at that moment.
 */
#include "netx/addr.h"

#include <charconv>

namespace cuebolt::netx {

namespace {
bool isWholeNumber(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  long long v = 0;
  // from_chars takes no leading plus, hence the skip above. "12a" stops before the end and a
  // number too large for long long sets ec, so both count as names.
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool isIPv6(std::string_view addr) { return addr.find(':') != std::string_view::npos; }

std::string zoneIndex(const std::string& zone) { return zoneIndex(systemNet(), zone); }

std::string zoneIndex(System& sys, const std::string& zone) {
  if (zone.empty() || isWholeNumber(zone)) return zone;
  if (auto idx = sys.interfaceIndex(zone)) return std::to_string(*idx);
  return zone;
}

std::string addrKey(const IPAddr& ip, const std::string& zone) { return addrKey(systemNet(), ip, zone); }

std::string addrKey(System& sys, const IPAddr& ip, const std::string& zone) {
  if (ip.is4()) return ip.string();
  std::string z = zoneIndex(sys, zone);
  if (z.empty()) return ip.string();
  return ip.string() + "%" + z;
}

std::string urlHost(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') == std::string::npos) return h + ":" + std::to_string(port);
  // fe80::1%3 with port 8080 becomes [fe80::1%253]:8080.
  if (auto pct = h.find('%'); pct != std::string::npos) h.replace(pct, 1, "%25");
  return "[" + h + "]:" + std::to_string(port);
}

}  // namespace cuebolt::netx
