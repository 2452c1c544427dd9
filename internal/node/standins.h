#pragma once
// Stand-ins for subsystems that are not built yet: the Resolume manager and the
// manager of agentless machines. Each has the
// names and the small surface the node object needs to be built, started and
// stopped; each says plainly what it does not do yet.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "node/peers.h"
#include "node/watch.h"

namespace cuebolt::node {

struct Config;

// The node's view of its Resolume. Until the manager exists it reports Resolume
// as not answering, so nothing is ever sent to it.
struct ResStatus {
  bool enabled = false;
  bool online = false;
  std::string product;
  std::string target;
  std::string err;
  std::string via;
  std::string viaIP;
};
OJson toOJson(const ResStatus& s);

class ResMgr {
 public:
  explicit ResMgr(const Config& cfg);
  bool Online() const { return false; }
  ResStatus Status() const;
  void Reconfigure(const Config& cfg);
  // Restarts the live websocket session under new settings (none runs yet).
  void kickWatcher() {}
  // The "resolume" task: nothing to watch yet; returns when the node stops.
  void run(const Context& ctx) { ctx.wait(); }

 private:
  bool enabled_ = false;
  std::string target_;
};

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
