#pragma once
// What the peer side asks of the agentless machines a host node drives: whether a
// node id is one of them, and its links (one per link kind of its shares). The
// manager of those machines answers; an embedded node has none.
#include <string>
#include <vector>

#include "node/peers/peers.h"

namespace cuebolt::node {

class RemoteMachines {
 public:
  virtual ~RemoteMachines() = default;
  // An embedded node runs for that id.
  virtual bool isRemote(const std::string& id) const = 0;
  // The links of a running machine; empty for any other id.
  virtual std::vector<LinkView> links(const std::string& id) const = 0;
};

}  // namespace cuebolt::node
