/*
 * Builds the two views of this node that pages show: its own status and its peers. Both combine
 * the configuration with live figures from the node's parts and hand back plain values that the
 * caller owns.
 */
#include "node/api/status.h"

#include "netx/discovery.h"
#include "netx/kinds.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/version.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/jobs/watchnode.h"
#include "node/peers/links.h"
#include "node/receive/freespace.h"
#include "node/receive/receiver.h"
#include "sys/self.h"

namespace cuebolt::node {

SelfStatus selfStatus(Api& n) {
  // One copy serves the whole record, so its settings agree with each other even if someone saves
  // new ones meanwhile.
  Config c = n.cfg.get();
  SelfStatus s;
  s.id = c.nodeId;
  s.name = c.nodeName;
  s.os = systemName();
  s.ver = kVersion;
  s.group = c.group;
  s.port = n.node.port();
  s.boot = n.node.boot();
  s.res = n.res.status();
  s.mediaRoot = c.mediaRoot;
  s.configDir = n.node.dir();
  s.free = n.node.freeSpace(c.mediaRoot);
  s.receive = c.receive;
  s.selfOff = c.selfOff;
  s.copyOff = c.copyExcluded;
  s.lockDrop = c.lockDrop;
  s.lockCopy = c.lockCopy;
  s.locked = c.locked;
  s.lockedSlots = static_cast<int>(c.lockedSlots.size());
  s.autoApply = c.autoApply;
  s.livePolicy = c.livePolicy;
  s.watch = n.watch.status();
  s.goroutines = std::max(1, sys::threadCount());
  s.heapMB = heapMB();
  s.blocked = n.node.blocked();
  // Without discovery the interface list stays empty, listening stays false and no network error
  // is reported.
  if (auto* d = n.node.disc()) {
    for (auto& i : d->ifaces())
      s.ifaces.push_back(IfaceView{i.name, i.label, i.kind, netx::kindLabel(i.kind), i.ip.string()});
    s.listening = d->listening();
    s.netErr = d->sendError();
  }
  s.busy = n.receiver.runningCount();
  s.speedLimit = c.speedLimitMBps;
  if (c.songNames) s.songNames = *c.songNames;
  return s;
}

std::vector<PeerView> peerViews(Api& n) {
  auto views = n.peers.views(n.cfg.get().excluded.value_or(std::vector<std::string>{}));
  Config c = n.cfg.get();
  for (auto& v : views) {
    // Must come before pickedLink, which chooses among the links set here.
    if (n.remotes && n.remotes->isRemote(v.id)) v.links = n.remotes->links(v.id);
    auto chosen = c.links.find(v.id);
    v.link = pickedLink(chosen == c.links.end() ? "" : chosen->second, v.links);
    // True only when the stored choice is the link in use: if A is stored but pickedLink returns
    // B, the page sees B, not marked as chosen.
    v.linkSet = chosen != c.links.end() && chosen->second == v.link;
  }
  return views;
}

}  // namespace cuebolt::node
