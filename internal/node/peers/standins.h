#pragma once
// Stand-ins for subsystems that are not built yet: the manager of agentless
// machines. It has the
// names and the small surface the node object needs to be built, started and
// stopped; it says plainly what it does not do yet.
#include <string>
#include <vector>

#include "base/context.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

struct Config;

// The agentless-machine manager of a host node: no machines can be configured
// to run yet, so it never starts an embedded node.
class RemoteMgr {
 public:
  void run(const Context& ctx) { ctx.wait(); }
  void stopAll() {}
  void kick() {}
  bool isRemote(const std::string&) const { return false; }
  // The share links of one of its machines (none without machines).
  std::vector<LinkView> links(const std::string&) const { return {}; }
};

}  // namespace cuebolt::node
