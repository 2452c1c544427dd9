#pragma once
// The node's side of LAN discovery: its presence record goes out, every accepted
// datagram of the group goes into the peer table (one that names a known node at
// an address it is not known at goes to the claim check first), and the service's
// notes go to the node's log.
#include <functional>

#include "netx/discovery.h"

namespace cuebolt::node {

class Logger;
class Peers;
class Probes;

class LanLink final : public netx::Discovery::Mediator {
 public:
  // self: this node's presence record as it is now.
  LanLink(std::function<netx::Announce()> self, Peers& peers, Probes& probes, Logger& log)
      : self_(std::move(self)), peers_(peers), probes_(probes), log_(log) {}
  netx::Announce self() override;
  void onAnnounce(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) override;
  void logf(const std::string& line) override;

 private:
  std::function<netx::Announce()> self_;
  Peers& peers_;
  Probes& probes_;
  Logger& log_;
};

}  // namespace cuebolt::node
