#pragma once
// The node's two background probes of other nodes.
//
// The manual probe (task "manual") asks every typed-in address, and the loopback
// address of every embedded node, for its presence record every 3 s, one after the
// other: this is how a node finds peers that discovery cannot hear (another subnet,
// a routed network). Each address ends in one state that the page shows: a peer
// of the group (online, with its round trip), or one of the texts "cổng không hợp
// lệ" / "thiếu địa chỉ" (the address does not parse), "không phân giải được tên
// máy", "không kết nối được (…)", "đây là chính máy này" and "máy \"<name>\" khác mã nhóm".
//
// The pinger (task "ping") measures every 5 s the round trip to each peer heard
// within the last 120 s over its best way, and marks a peer that answers as seen,
// so it stays online even when its datagrams do not arrive.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "netx/ifaces.h"
#include "netx/ip.h"
#include "node/common/serving.h"

namespace cuebolt::node {

class ConfigStore;
class Peers;
class PeerClient;

// Host name to addresses; throws when the name does not resolve.
using Resolver = std::function<std::vector<netx::IPAddr>(const Context&, const std::string& host)>;
// The system's resolver (IP literals are answered without asking it).
std::vector<netx::IPAddr> systemResolve(const Context& ctx, const std::string& host);

class Probes {
 public:
  struct Deps {
    ConfigStore& cfg;
    Peers& peers;
    PeerClient& client;
    const Interfaces& ifaces;  // the node's IPv4 interfaces
    Resolver resolve = systemResolve;
  };
  explicit Probes(Deps d) : d_(std::move(d)) {}

  // One probe of one manual address; the outcome goes to the peer table.
  void probeManual(const Context& ctx, const std::string& addr);
  // Every manual and internal address, in address order.
  void manualPass(const Context& ctx);
  // A pass at once, then one every 3 s until ctx ends.
  void manualLoop(const Context& ctx);

  // A node said to answer at these addresses on this port (the origin of a job this
  // node received, which may not list this node among its peers): the first three
  // that are plain IP addresses are asked for its record, one after the other; the
  // first that answers with exactly that id and this node's group joins the peer
  // table. True when one did. Host names are never resolved, and neither this
  // node's own id nor a broadcast, multicast or unspecified address is ever taken.
  bool probeNode(const Context& ctx, const std::string& id, int64_t port, const std::vector<std::string>& addrs);

  // One round of pings.
  void pingPass(const Context& ctx);
  // A round every 5 s, the first 5 s after the start, until ctx ends.
  void pingLoop(const Context& ctx);

 private:
  Deps d_;
};

}  // namespace cuebolt::node
