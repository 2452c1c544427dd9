/*
 * Answers how a node id is named, linked and routed, drawing on the configuration, the peer table
 * and the agentless manager. An id the manager claims is handled by it, any other goes to the peer
 * table. plan asks route for each target, and route in turn builds on links and picked.
 */
#include "node/peers/reach.h"

#include <algorithm>

#include "netx/discovery.h"
#include "node/common/config.h"
#include "node/common/version.h"
#include "node/peers/links.h"
#include "node/peers/machines.h"

namespace cuebolt::node {
namespace {

constexpr const char* kMinRouteVersion = "1.7.0";

}  // namespace

NodeRef Reach::self() const {
  Config c = cfg_.get();
  NodeRef r{.id = c.nodeId, .name = c.nodeName, .port = serving_.port()};
  if (auto* d = serving_.disc())
    for (auto& i : d->ifaces()) r.addrs.push_back(i.ip.string());
  return r;
}

std::string Reach::name(const std::string& id) const {
  Config c = cfg_.get();
  if (id == c.nodeId) return c.nodeName;
  return peers_.name(id);
}

std::vector<netx::Iface> Reach::ifaces() const { return serving_.ifaces(); }

// A true result also proves remotes_ is not null, so callers dereference it only after this test.
bool Reach::remote(const std::string& id) const { return remotes_ && remotes_->isRemote(id); }

std::string Reach::picked(const std::string& id, const std::vector<LinkView>& links) const {
  Config c = cfg_.get();
  auto it = c.links.find(id);
  return pickedLink(it == c.links.end() ? "" : it->second, links);
}

std::vector<LinkView> Reach::links(const std::string& id) const {
  if (remote(id)) return remotes_->links(id);
  return peers_.links(id);
}

std::optional<Route> Reach::route(const std::string& id, const std::string& kindIn) const {
  auto links = this->links(id);
  std::string kind = kindIn;
  // With links of kinds A and B, a request for B stands, while C or an empty request gives way to
  // the picked link.
  bool offered = std::any_of(links.begin(), links.end(), [&](const LinkView& l) { return l.kind == kind; });
  if (!offered) kind = picked(id, links);
  if (kind.empty()) return std::nullopt;
  if (remote(id)) {
    // The links are read afresh here, so a kind chosen above may be gone; that, like a link
    // without a share, yields no route.
    for (auto& l : remotes_->links(id)) {
      if (l.kind != kind) continue;
      if (l.share.empty()) return std::nullopt;
      return Route{.kind = kind, .share = l.share};
    }
    return std::nullopt;
  }
  return peers_.routeTo(id, kind);
}

void Reach::plan(Job& job, const std::map<std::string, std::string>& requested) const {
  std::string self = cfg_.get().nodeId;
  for (auto& target : job.targets) {
    const std::string& id = target.id;
    if (id == self) continue;
    if (!remote(id) && !versionAtLeast(peers_.version(id), kMinRouteVersion)) continue;
    auto want = requested.find(id);
    if (auto r = route(id, want == requested.end() ? "" : want->second)) job.routes[id] = *r;
  }
}

}  // namespace cuebolt::node
