/*
 * Collects IPv4 hosts from the system's neighbour table by scanning its text for dotted quads,
 * whatever the column layout. An ended context or a failed read gives an empty list, which looks
 * the same as having no neighbours.
 */
#include "netx/neighbors.h"

#include <algorithm>

#include "netx/system.h"

namespace cuebolt::netx {

std::vector<IPAddr> neighbors(const Context& ctx) {
  if (ctx.done()) return {};
  auto text = systemNet().neighborTable(ctx);
  if (!text) return {};
  return parseNeighbors(*text);
}

namespace {

bool isQuadDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isQuadDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The end of a dotted quad of 1-3 digit parts starting at i, standing as a word of its
// own; npos when there is none.
size_t quadAt(std::string_view s, size_t i) {
  // Keeps the scan from starting inside a longer number or word after an earlier position failed.
  if (i > 0 && isWordChar(s[i - 1])) return std::string_view::npos;
  size_t p = i;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p >= s.size() || s[p] != '.') return std::string_view::npos;
      ++p;
    }
    size_t start = p;
    while (p < s.size() && isQuadDigit(s[p])) ++p;
    if (p == start || p - start > 3) return std::string_view::npos;
  }
  return p < s.size() && isWordChar(s[p]) ? std::string_view::npos : p;
}

}  // namespace

std::vector<IPAddr> parseNeighbors(std::string_view text) {
  std::vector<IPAddr> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isQuadDigit(text[i])) continue;
    size_t end = quadAt(text, i);
    if (end == std::string_view::npos) continue;
    auto ip = IPAddr::parse(std::string(text.substr(i, end - i)));
    // The loop's increment then resumes right after the quad, even when the address is dropped
    // below.
    i = end - 1;
    if (!ip || !ip->is4() || ip->isLoopback()) continue;
    const uint8_t* b = ip->bytes();
    if (b[0] < 1 || b[0] > 223 || b[3] == 0 || b[3] == 255) continue;
    if (std::find(out.begin(), out.end(), *ip) != out.end()) continue;
    out.push_back(*ip);
  }
  return out;
}

}  // namespace cuebolt::netx
