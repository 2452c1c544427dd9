#pragma once
// How this node reaches other machines and names itself to them: its own reference
// in a job, the display name of any node id, its interfaces, the links to a machine
// and the route a job takes to it.
//
// It reads the configuration, the peer table, the agentless-machine manager (host
// nodes) and the discovery service (made when a host node starts); it holds no lock
// and changes nothing. Every call reads a fresh copy of what it needs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netx/ifaces.h"
#include "node/common/records.h"
#include "node/peers/peers.h"

namespace cuebolt::netx {
class Discovery;
}

namespace cuebolt::node {

class ConfigStore;
class RemoteMachines;

class Reach {
 public:
  // port: the node's HTTP port (0 before it serves); disc: the discovery service,
  // null while none runs.
  Reach(ConfigStore& cfg, Peers& peers, RemoteMachines* remotes, std::function<int()> port,
        std::function<netx::Discovery*()> disc)
      : cfg_(cfg), peers_(peers), remotes_(remotes), port_(std::move(port)), disc_(std::move(disc)) {}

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
  std::function<int()> port_;
  std::function<netx::Discovery*()> disc_;
};

}  // namespace cuebolt::node
