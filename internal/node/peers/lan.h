#pragma once
// The node's side of LAN discovery: its presence record goes out, every accepted
// datagram of the group goes into the peer table, and the service's notes go to
// the node's log.
#include <functional>

#include "netx/discovery.h"

namespace cuebolt::node {

class Logger;
class Peers;

class LanLink final : public netx::Discovery::Mediator {
 public:
  // self: this node's presence record as it is now.
  LanLink(std::function<netx::Announce()> self, Peers& peers, Logger& log)
      : self_(std::move(self)), peers_(peers), log_(log) {}
  netx::Announce self() override;
  void onAnnounce(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) override;
  void logf(const std::string& line) override;

 private:
  std::function<netx::Announce()> self_;
  Peers& peers_;
  Logger& log_;
};

}  // namespace cuebolt::node
