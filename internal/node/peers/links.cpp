/*
 * Turns a peer's addresses into one link per kind and picks among those links. bestOfKind()
 * reduces the address map by the order in better(), linksOf() turns the winners into sorted views,
 * and routeTo() fills a Route from the same winners. The free functions work on their arguments
 * and take no lock, so the two Peers methods can call them while holding mu_.
 */
#include "node/peers/links.h"

#include <algorithm>

#include "base/locks.h"
#include "netx/addr.h"
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/version.h"

namespace cuebolt::node {

namespace {

bool fresh(const PeerAddr& a, int64_t now) { return now - a.seen < kFreshMs; }

// Strict order, so on a tie the current best stays. With both fresh, IPv4 heard 17 s ago beats
// IPv6 heard 1 s ago; at 18 s the IPv4 one is stale and loses.
bool better(const PeerAddr& cand, const PeerAddr& best, int64_t now) {
  bool fc = fresh(cand, now), fb = fresh(best, now);
  if (fc != fb) return fc;
  bool v6c = netx::isIPv6(cand.ip), v6b = netx::isIPv6(best.ip);
  if (v6c != v6b) return !v6c;
  return cand.seen > best.seen;
}

}  // namespace

std::string stripZone(std::string_view addr) { return std::string(addr.substr(0, addr.find('%'))); }

std::map<std::string, PeerAddr> bestOfKind(const std::map<std::string, PeerAddr>& addrs, int64_t now) {
  std::map<std::string, PeerAddr> best;
  for (auto& [key, a] : addrs) {
    if (a.kind.empty()) continue;
    auto it = best.find(a.kind);
    if (it == best.end())
      best.emplace(a.kind, a);
    else if (better(a, it->second, now))
      it->second = a;
  }
  return best;
}

std::vector<LinkView> linksOf(const Peer& p, int64_t now) {
  std::vector<LinkView> out;
  for (auto& [kind, a] : bestOfKind(p.addrs, now)) {
    // up is false only when every address of the kind is stale, since a fresh one would have won.
    out.push_back(LinkView{.kind = kind,
                           .label = netx::kindLabel(kind),
                           .ip = stripZone(a.ip),
                           .local = a.localIp,
                           .up = fresh(a, now)});
  }
  sortLinks(out);
  return out;
}

void sortLinks(std::vector<LinkView>& links) {
  std::stable_sort(links.begin(), links.end(), [](const LinkView& a, const LinkView& b) {
    int pa = netx::kindPriority(a.kind), pb = netx::kindPriority(b.kind);
    if (pa != pb) return pa > pb;
    return a.ip < b.ip;
  });
}

std::vector<LinkView> Peers::links(const std::string& id) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  return linksOf(it->second, now_());
}

std::optional<Route> Peers::routeTo(const std::string& id, const std::string& kind) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  // A stale best address still gives a route; freshness only orders the candidates.
  auto best = bestOfKind(it->second.addrs, now_());
  auto b = best.find(kind);
  if (b == best.end()) return std::nullopt;
  return Route{.kind = kind, .from = stripZone(b->second.localIp), .to = stripZone(b->second.ip)};
}

std::string pickedLink(const std::string& chosen, const std::vector<LinkView>& links) {
  if (!chosen.empty())
    for (auto& l : links)
      if (l.kind == chosen) return chosen;
  // Falls back by list order, so priority counts only if links went through sortLinks() before.
  for (auto& l : links)
    if (l.up) return l.kind;
  return links.empty() ? "" : links.front().kind;
}

}  // namespace cuebolt::node
