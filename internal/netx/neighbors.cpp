#include "netx/neighbors.h"

#include <algorithm>

#include "base/pattern.h"

#include "netx/system.h"

namespace cuebolt::netx {

std::vector<IPAddr> neighbors(const Context& ctx) {
  if (ctx.done()) return {};
  auto text = systemNet().neighborTable(ctx);
  if (!text) return {};
  return parseNeighbors(*text);
}

std::vector<IPAddr> parseNeighbors(std::string_view text) {
  static const Pattern kRe(R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)");
  std::vector<IPAddr> out;
  std::string_view input = text;
  std::string_view m[2];
  while (kRe.find(input, m)) {
    input.remove_prefix(static_cast<size_t>(m[0].data() + m[0].size() - input.data()));
    auto ip = IPAddr::parse(std::string(m[1]));
    if (!ip || !ip->is4() || ip->isLoopback()) continue;
    const uint8_t* b = ip->bytes();
    if (b[0] < 1 || b[0] > 223 || b[3] == 0 || b[3] == 255) continue;
    if (std::find(out.begin(), out.end(), *ip) != out.end()) continue;
    out.push_back(*ip);
  }
  return out;
}

}  // namespace cuebolt::netx
