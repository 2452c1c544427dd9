/*
 * Passes discovery's callbacks straight on; a datagram goes to the claim check only when heard()
 * returned false, so it is never both recorded and claimed.
 */
#include "node/peers/lan.h"

#include "node/common/log.h"
#include "node/peers/peers.h"
#include "node/peers/probes.h"

namespace cuebolt::node {

netx::Announce LanLink::self() { return self_(); }

void LanLink::onAnnounce(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  if (!peers_.heard(a, key, via, found)) probes_.claim(AddrClaim{a, key, via, found});
}

void LanLink::logf(const std::string& line) { log_.infof("{}", line); }

}  // namespace cuebolt::node
