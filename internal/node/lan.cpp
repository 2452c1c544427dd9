/*
 * Connects discovery to the node: supplies the announcement to send, passes those heard to the
 * peer table and logs its lines as plain data.
 */
#include "node/lan.h"

#include "node/log.h"
#include "node/node.h"
#include "node/peers.h"

namespace cuebolt::node {

netx::Announce LanLink::Self() { return n_.announce(); }

void LanLink::OnAnnounce(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  n_.peers().Seen(a, key, via, found);
}

void LanLink::Logf(const std::string& line) { n_.log().Infof("{}", line); }

}  // namespace cuebolt::node
