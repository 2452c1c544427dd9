#pragma once
// How this node reaches other machines and names itself to them: its own reference
// in a job, the display name of any node id, its interfaces, the links to a machine
// and the route a job takes to it.
//
// It reads the configuration, the peer table, the agentless-machine manager (host
// nodes) and what the node serves on (its port, and the discovery service made when a
// host node starts); it holds no lock and changes nothing. Every call reads a fresh copy of what it needs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netx/ifaces.h"
#include "node/common/records.h"
#include "node/common/serving.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

class ConfigStore;
class RemoteMachines;

class Reach {
 public:
  // remotes: null on a node that runs no agentless machines.
  Reach(ConfigStore& cfg, Peers& peers, RemoteMachines* remotes, const Serving& serving)
      : cfg_(cfg), peers_(peers), remotes_(remotes), serving_(serving) {}

  // This node as a job names its origin: id, name, port and the addresses of the
  // discovery service's interfaces (none without discovery).
  NodeRef self() const;
  // The configured name for the own id, else the peer table's name.
  std::string name(const std::string& id) const;
  // The discovery service's interfaces, or (without one) a fresh listing.
  std::vector<netx::Iface> ifaces() const;
  // The link kind to a node id, with the operator's pick from the configuration.
  std::string picked(const std::string& id, const std::vector<LinkView>& links) const;
  // An agentless machine's share links when it is one of this node's, else the peer
  // table's links.
  std::vector<LinkView> links(const std::string& id) const;
  // The route to one machine over the requested kind, or over the picked link when
  // that kind is not one of its links.
  std::optional<Route> route(const std::string& id, const std::string& kind) const;
  // Fills the routes of a job being launched, per target, over the link kind the
  // request names for it (else the picked link). This node and peers older than
  // 1.7.0 get none; their receivers use the peer table's addresses.
  void plan(Job& job, const std::map<std::string, std::string>& requested) const;

 private:
  bool remote(const std::string& id) const;

  ConfigStore& cfg_;
  Peers& peers_;
  RemoteMachines* remotes_;
  const Serving& serving_;
};

}  // namespace cuebolt::node
