#include "node/peers/lan.h"

#include "node/common/log.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

netx::Announce LanLink::Self() { return self_(); }

void LanLink::OnAnnounce(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  peers_.Seen(a, key, via, found);
}

void LanLink::Logf(const std::string& line) { log_.Infof("{}", line); }

}  // namespace cuebolt::node
