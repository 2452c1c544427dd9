// The guest page's picture of the group: this node, the machines whose clips a
// guest may replace, the machines that keep files, the recent jobs and a hand-off
// token for moving to another address of this node.
#include <fmt/format.h>

#include <functional>

#include "base/etag.h"
#include "base/text.h"
#include "netx/discovery.h"
#include "netx/ip.h"
#include "netx/kinds.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/guest.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/api/status.h"
#include "node/common/config.h"
#include "node/common/records.h"
#include "node/common/reply.h"
#include "node/common/version.h"
#include "node/hub/hub.h"
#include "node/state/store.h"
#include "node/peers/peers.h"
#include "node/placement/resmgr.h"

namespace cuebolt::node {

namespace {

// Versions below this cannot keep copied files.
constexpr const char* kCopyMinVersion = "1.4.3";

// The IP text of a "host:port" / "[v6]:port" address, without an IPv4-mapped
// prefix.
std::string ipOf(const std::string& hostport) {
  std::string host, port;
  if (!http::splitHostPort(hostport, host, port)) return {};
  if (startsWith(host, "::ffff:") && host.find('.') != std::string::npos) host = host.substr(7);
  return host;
}

bool loopbackText(const std::string& ip) {
  auto a = netx::IPAddr::parse(ip);
  if (a && a->size() == 4) return a->bytes()[0] == 127;
  return ip == "::1";
}

}  // namespace

OJson guestView(Api& n, http::Request& r) {
  const Config c = n.cfg.get();
  const std::string selfOS = c.agentless ? "Resolume" : systemName();

  OJson host;
  host["id"] = c.nodeId;
  host["name"] = c.nodeName;
  host["ver"] = kVersion;
  host["port"] = n.node.port();
  std::vector<IfaceView> addrs;
  if (auto* d = n.node.disc())
    for (const auto& i : d->ifaces()) addrs.push_back({i.name, i.label, i.kind, netx::kindLabel(i.kind), i.ip.string()});
  std::optional<IfaceView> via;
  const std::string local = ipOf(r.localAddr);
  for (const auto& a : addrs)
    if (a.ip == local) {
      via = a;
      break;
    }
  if (!via && loopbackText(local)) via = IfaceView{.kind = "local", .kindLabel = "máy này", .ip = local};
  host["addrs"] = cuebolt::toOJson(addrs);
  if (via) host["via"] = toOJson(*via);
  host["lockDrop"] = c.lockDrop;
  host["lockCopy"] = c.lockCopy;

  std::vector<PeerView> views = peerViews(n);
  std::vector<GuestMachine> machines, store;
  if (c.useResolume) {
    GuestMachine m{.id = c.nodeId, .name = c.nodeName, .os = selfOS, .self = true, .online = true};
    if (n.res.online()) {
      m.res = "ok";
      m.clips = n.res.status().index.clips;
    } else {
      m.res = "off";
    }
    m.locked = c.locked;
    m.noRecv = !c.receive;
    machines.push_back(std::move(m));
  }
  for (const auto& v : views) {
    if (v.res == "none") continue;
    machines.push_back(GuestMachine{.id = v.id,
                                    .name = v.name,
                                    .os = v.os,
                                    .online = v.online,
                                    .res = v.res == "ok" ? "ok" : "off",
                                    .locked = v.locked,
                                    .kind = v.kind,
                                    .kindLabel = v.kindLabel,
                                    .agentless = v.agentless,
                                    .ver = v.ver,
                                    .noRecv = !v.recv,
                                    .links = v.links,
                                    .link = v.link});
  }
  if (c.receive)
    store.push_back(GuestMachine{.id = c.nodeId, .name = c.nodeName, .os = selfOS, .self = true, .online = true,
                                 .ver = kVersion});
  for (const auto& v : views) {
    if (!v.recv && !v.keep) continue;
    store.push_back(GuestMachine{.id = v.id,
                                 .name = v.name,
                                 .os = v.os,
                                 .online = v.online,
                                 .kind = v.kind,
                                 .kindLabel = v.kindLabel,
                                 .agentless = v.agentless,
                                 .ver = v.ver,
                                 .old = !versionAtLeast(v.ver, kCopyMinVersion),
                                 .links = v.links,
                                 .link = v.link});
  }

  OJson out;
  out["host"] = std::move(host);
  out["machines"] = cuebolt::toOJson(machines);
  out["store"] = cuebolt::toOJson(store);
  out["jobs"] = cuebolt::toOJson(n.store.views(c.nodeId, 30));
  const std::string role = roleOf(c, r, unixNow());
  out["operator"] = role == "op";
  if (!role.empty() && !isLoopback(r)) out["handoff"] = signSession(c, role, kHandoffLife, unixNow());
  if (c.songNames && !c.songNames->empty()) out["songNames"] = cuebolt::toOJson(*c.songNames);
  return out;
}

// A guest page asks for this view at every status beat of the group; most of
// the time nothing changed. The view carries a tag of its content (the hand-off
// token aside, which is signed anew each second), and a page that sends back the
// tag it holds gets a bare 304. The tag also turns every ten minutes, so that the
// token a page keeps is never older than that.
void uGuest(Api& n, ResponseWriter& w, Request& r) {
  OJson v = guestView(n, r);
  OJson bare = v;
  bare.erase("handoff");
  const int64_t turn = unixNow() / 600;
  const std::string tag =
      fmt::format("\"g{:016x}{:x}\"", std::hash<std::string>{}(dumpJSON(bare)), static_cast<uint64_t>(turn));
  w.header().set("ETag", tag);
  // Compared as If-None-Match asks (weakly): a compressed view carries the weak form.
  if (http::etagMatchWeak(http::listHeader(r.headers, "If-None-Match"), tag)) {
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(304);
    return;
  }
  writeJSON(w, 200, v);
}

}  // namespace cuebolt::node
