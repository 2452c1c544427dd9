#include "netx/neighbors.h"

#include <re2/re2.h>

#include <algorithm>

#include "netx/system.h"

namespace cuebolt::netx {

std::vector<IPAddr> neighbors(const Context& ctx) {
  if (ctx.done()) return {};
  auto text = systemNet().neighborTable(ctx);
  if (!text) return {};
  return parseNeighbors(*text);
}

std::vector<IPAddr> parseNeighbors(std::string_view text) {
  static const RE2 kRe(R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)");
  std::vector<IPAddr> out;
  re2::StringPiece input(text.data(), text.size());
  std::string m;
  while (RE2::FindAndConsume(&input, kRe, &m)) {
    auto ip = IPAddr::parse(m);
    if (!ip || !ip->is4() || ip->isLoopback()) continue;
    const uint8_t* b = ip->bytes();
    if (b[0] < 1 || b[0] > 223 || b[3] == 0 || b[3] == 255) continue;
    if (std::find(out.begin(), out.end(), *ip) != out.end()) continue;
    out.push_back(*ip);
  }
  return out;
}

}  // namespace cuebolt::netx
