/*
 * Signs and checks the tokens that carry a page's role, and decides the role of a request.
 * signSession packs role, expiry and record tag as JSON, encodes that and appends a MAC;
 * sessionRole goes back the same way and compares the MAC before it decodes anything. roleOf looks
 * first at where the connection comes from and which host it names, and turns to the cookie only
 * when these do not settle it. No session state is kept between calls, so a changed configuration
 * counts from the next check on.
 */
#include "node/api/session.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "netx/ip.h"
#include "netx/system.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "sys/host.h"

namespace cuebolt::node {

namespace {


// The 32 key bytes the hex text stands for; an unreadable key gives what could be
// read, so a damaged key still signs consistently (the store always makes a good one).
std::string keyBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = val(hex[i]), l = val(hex[i + 1]);
    // Stops at the first bad pair and drops what follows: "4fzz10" gives the single byte 0x4f. A
    // lone last digit is left out too.
    if (h < 0 || l < 0) break;
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

}  // namespace

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Changes whenever the stored record changes, which is how sessionRole notices a replaced
// password.
std::string pwTag(const std::string& record) { return hexEncode(crypto::sha256(record).data(), 6); }

std::string base64url(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Without the unsigned cast a byte from 0x80 up could turn negative and spill into the higher
  // bits of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu". One byte left
  // over makes two characters ("M" becomes "TQ"), two make three.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += a[v >> 18], out += a[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63];
  }
  return out;
}

// On failure out may already hold decoded bytes, so a caller must go by the result alone.
bool unbase64url(const std::string& text, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character left over holds 6 bits, too few for a byte, so no encoder ends that way.
  if (text.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return false;
    // Old bits are never cleared; they shift out of the unsigned value, and only the lowest `bits`
    // count. "TQ" yields 0x4D and leaves four zero bits; "TR" leaves 0001 and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Unpadded base64 leaves at most 4 unused bits, and they must be zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Covers the encoded text, not the JSON, so a check needs no re-serializing and key order cannot
// matter.
std::string mac(const Config& cfg, const std::string& payload) {
  return base64url(crypto::hmacSha256(keyBytes(cfg.sessionKey), payload));
}

std::string signSession(const Config& cfg, const std::string& role, std::chrono::seconds life, int64_t now) {
  // Any role but "op" is tagged with the guest record; sessionRole later turns down names other
  // than the two it knows.
  const std::string& record = role == "op" ? cfg.adminPass : cfg.guestPass;
  OJson s;
  s["r"] = role;
  s["e"] = now + life.count();
  s["t"] = pwTag(record);
  std::string payload = base64url(s.dump());
  return payload + "." + mac(cfg, payload);
}

std::string sessionRole(const Config& cfg, const std::string& token, int64_t now) {
  // Checked before any hashing, so an oversized cookie costs next to nothing.
  if (token.size() > kMaxTokenBytes) return {};
  // The base64url alphabet has no dot, so the first one ends the payload.
  auto n = token.find('.');
  if (n == std::string::npos || n == 0) return {};
  std::string payload = token.substr(0, n), sig = token.substr(n + 1);
  std::string want = mac(cfg, payload);
  if (!crypto::sameBytes(sig, want)) return {};
  std::string raw;
  if (!unbase64url(payload, raw)) return {};
  std::string role, tag;
  int64_t exp = 0;
  try {
    auto j = Json::parse(raw);
    field(j, "r", role);
    field(j, "e", exp);
    field(j, "t", tag);
  } catch (...) {
    return {};
  }
  // A token still counts in the very second it expires: exp 1000 passes at 1000 and fails at 1001.
  if (exp < now) return {};
  if (role == "op") {
    // An empty record closes the role outright, even for a token whose tag was made from an empty
    // record.
    if (cfg.adminPass.empty() || tag != pwTag(cfg.adminPass)) return {};
  } else if (role == "guest") {
    if (cfg.guestPass.empty() || cfg.guestOff || tag != pwTag(cfg.guestPass)) return {};
  } else {
    return {};
  }
  return role;
}

void setSessionCookie(http::ResponseWriter& w, const std::string& token, std::chrono::seconds life) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=" +
                                   std::to_string(life.count()) + "; HttpOnly; SameSite=Strict");
}

namespace {

// The same address in one form: an IPv4-mapped IPv6 address as its IPv4 address.
netx::IPAddr plainForm(const netx::IPAddr& a) { return a.to4().value_or(a); }

bool ownIP(const netx::IPAddr& a) {
  // The interfaces are asked for on each call, so a changed address counts at once; if the list
  // cannot be had, no address is ours.
  auto list = netx::systemNet().interfaces();
  if (!list) return false;
  const netx::IPAddr want = plainForm(a);
  for (const auto& i : *list) {
    if (!i.addrs) continue;
    for (const auto& x : *i.addrs)
      if (plainForm(x.ip) == want) return true;
  }
  return false;
}

}  // namespace

bool isLoopback(const http::Request& r) {
  std::string host, port;
  if (!http::splitHostPort(r.remoteAddr, host, port)) return false;
  if (host.find('%') != std::string::npos) return false;
  auto a = netx::IPAddr::parse(host);
  return a && a->isLoopback();
}

bool hostIsThisMachine(const std::string& hostHeader) {
  std::string host = hostHeader, port;
  // The length and digit tests stand before stoi, which thus gets one to five digits and cannot
  // throw.
  if (http::splitHostPort(hostHeader, host, port)) {
    // A port is a number and nothing else: "127.0.0.1:80@elsewhere" names no
    // machine of ours, whatever its start says.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(port) > 65535)
      return false;
  } else {
    host = hostHeader;
  }
  // A bare "[::1]" has no port to split off and still wears its brackets, which the address parser
  // must not see.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  if (iequalsASCII(host, "localhost")) return true;
  if (auto a = netx::IPAddr::parse(host)) return a->isLoopback() || ownIP(*a);
  // A trailing dot only marks a DNS name as absolute: "studio." is "studio".
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The name shown (".local" dropped) and the name the system reports, with and
  // without the mDNS domain.
  std::string own = sys::hostname();
  std::string raw = sys::reportedHostname();
  return iequalsASCII(host, own) || iequalsASCII(host, raw) || iequalsASCII(host, raw + ".local");
}

std::string roleOf(const Config& cfg, const http::Request& r, int64_t now) {
  if (isLoopback(r) && hostIsThisMachine(r.host())) return "op";
  auto c = r.cookie(kSessionCookie);
  if (!c) return {};
  return sessionRole(cfg, *c, now);
}

// Reads the role already stored on the request and looks at no cookie, so that field must be
// filled first.
bool isGuest(const http::Request& r) { return r.role == "guest"; }

bool signedIn(const Config& cfg, std::string_view cookies, int64_t now) {
  // A cheap way out before a request is built. A hit may lie inside another cookie's name or
  // value, so the real cookie parser decides below.
  if (cookies.find(kSessionCookie) == std::string_view::npos) return false;
  http::Request r;
  r.headers.set("Cookie", std::string(cookies));
  auto c = r.cookie(kSessionCookie);
  return c && !sessionRole(cfg, *c, now).empty();
}

void authFail(http::ResponseWriter& w, const http::Request&, const std::string& role) {
  if (role == "guest")
    writeErr(w, 403, "máy khách chỉ được thay file");
  else
    writeErr(w, 401, "cần nhập mật khẩu");
}

}  // namespace cuebolt::node
