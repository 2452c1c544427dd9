/*
 * Looks up headers, query keys and cookies, reads the request body, reduces a caller's address to
 * a key, and does the text parsing behind these. Header fields sit in a plain list searched from
 * the front, and the raw query is parsed afresh at each lookup, so no index has to be kept in
 * step. clientKey builds on remoteIP, which uses splitHostPort, while parseQuery decodes through
 * percentDecode. Body bytes come from bodyReader, which the server sets before it calls the
 * handler.
 */
#include "base/http.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/text.h"

namespace cuebolt::http {

namespace net = boost::asio;

std::string Headers::get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (iequalsASCII(k, name)) return v;
  return {};
}

// Tells a field that is present but empty from an absent one; get returns an empty string for
// both.
bool Headers::has(std::string_view name) const {
  for (auto& f : fields_)
    if (iequalsASCII(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (iequalsASCII(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Must come before the move below, which empties name. A replaced field moves to the end of the
  // list.
  del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return iequalsASCII(f.first, name); });
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::query(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == key) return v;
  return {};
}

// Needed for bare keys: for "a&b=1", query("a") is empty, as it is for a missing key, but this
// returns true.
bool Request::hasQuery(std::string_view key) const {
  for (auto& kv : parseQuery(rawQuery))
    if (kv.first == key) return true;
  return false;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& line : headers.values("Cookie")) {
    for (auto& part : split(line, ';')) {
      auto p = trimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string::npos) continue;
      // Unlike header names, cookie names are compared with regard to case.
      if (trimSpace(p.substr(0, eq)) != name) continue;
      std::string v = trimSpace(p.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends. A quoted abc has 5
      // characters, and substr(1, 3) leaves abc.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

std::string clientKey(std::string_view remoteAddr) {
  std::string host = remoteIP(remoteAddr);
  boost::system::error_code ec;
  auto v6 = host.find(':') == std::string::npos ? net::ip::address_v6() : net::ip::make_address_v6(host, ec);
  // Without a colon, v6 is only a default value and ec stays clear, so the colon test must be
  // repeated here to return IPv4 as it is.
  if (host.find(':') == std::string::npos || ec) return host;
  auto bytes = v6.to_bytes();
  // The first 8 bytes are the /64 prefix; clearing the other 8 gives "[::1]:80" the key "::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

std::string remoteIP(std::string_view remoteAddr) {
  std::string host(remoteAddr), port;
  // A bare IPv6 address has several colons and no bracket, so it is not split and its last group
  // is not taken for a port.
  if (!remoteAddr.empty() && (remoteAddr.front() == '[' || std::count(remoteAddr.begin(), remoteAddr.end(), ':') == 1))
    if (!splitHostPort(remoteAddr, host, port)) host = std::string(remoteAddr);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // a zone names no other machine
  boost::system::error_code ec;
  auto v6 = host.find(':') == std::string::npos ? net::ip::address_v6() : net::ip::make_address_v6(host, ec);
  if (host.find(':') == std::string::npos || ec) return host;
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

size_t Request::read(char* buf, size_t n) { return bodyReader ? bodyReader(buf, n) : 0; }

std::string Request::readUpTo(size_t limit) {
  std::string out;
  // Room for the announced length at once: growing by doubling would hold up to
  // twice the body, and a copy of it, for every large body read.
  if (auto announced = parseInt(headers.get("Content-Length")); announced && *announced > 0)
    out.reserve(static_cast<size_t>(std::min<int64_t>(*announced, static_cast<int64_t>(limit))));
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than limit allows: with limit 20000, at most 16384 bytes and then, after
    // a full read, 3616.
    size_t want = std::min(sizeof buf, limit - out.size());
    size_t got = read(buf, want);
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

static int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape such as "%zz" or a trailing "%4" is kept literally. Decoding is a single
// pass: "%2541" gives "%41".
std::string percentDecode(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Appending here bypasses the plus rule, so "%2B" stays
        // a plus.
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plusSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& part : split(q, '&')) {
    if (part.empty()) continue;
    // Splits before decoding, so an escaped "&" or "=" stays data. Only the first "=" counts:
    // "a=b=c" gives "a" and "b=c".
    auto eq = part.find('=');
    if (eq == std::string::npos)
      out.emplace_back(percentDecode(part, true), "");
    else
      out.emplace_back(percentDecode(part.substr(0, eq), true), percentDecode(part.substr(eq + 1), true));
  }
  return out;
}

// Leaves host and port untouched when it returns false. The port is not checked: it may be empty
// or not a number.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  auto colon = hp.rfind(':');
  // Two different colon positions mean an unbracketed IPv6 address, where the port cannot be told
  // apart.
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

}  // namespace cuebolt::http
