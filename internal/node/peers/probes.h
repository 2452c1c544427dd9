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
// The claim check (task "claims") decides about a known node heard at an address
// it is not known at (Peers::heard): a datagram proves no identity, yet a genuine
// node gets a second network card or a new address from DHCP. The address joins
// the node's entry when the node, asked at an address it is already known at,
// lists it among its own; or when no known address answers as that node any more,
// the node has not been heard there for 9 s, and the new address itself answers as
// it (a node that moved). A node that answers at a known address without listing
// the new one, or a new address that does not answer as the node, is a conflict:
// it is logged, and that address is not looked at again for a minute.
//
// The pinger (task "ping") measures every 5 s the round trip to each peer heard
// within the last 120 s over its best way, and marks a peer that answers as seen,
// so it stays online even when its datagrams do not arrive. Only an answer of that
// very node (its id) of this group counts.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/locks.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "netx/ip.h"
#include "node/common/serving.h"

namespace cuebolt::node {

class ConfigStore;
class Logger;
class Peers;
class PeerClient;

// A known node heard at an address it is not known at, as discovery handed it on.
struct AddrClaim {
  netx::Announce a;
  std::string key;  // the address key it came from
  netx::Iface via;  // the local interface it came through, when found
  bool found = false;
};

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
    Logger* log = nullptr;  // where conflicts of claimed addresses are told
    // Waits d before the claim check asks a node a second time; false when ctx
    // ended first. Tests wind a clock of their own instead of waiting.
    std::function<bool(const Context&, Duration)> wait = [](const Context& ctx, Duration d) { return ctx.sleep(d); };
  };
  explicit Probes(Deps d) : d_(std::move(d)) {}
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;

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

  // Queues a claim for the check; one already queued, or refused within the last
  // minute, is dropped, and so is any while 64 wait. Never blocks.
  void claim(AddrClaim c) CUEBOLT_EXCLUDES(claimMu_);
  // What the check of one claim came to: the address joined the entry, it was
  // refused as a conflict, or nothing can be told yet (the node is still heard at a
  // known address that does not answer); the next datagram asks again.
  enum class Verdict { Taken, Refused, Open };
  Verdict checkClaim(const Context& ctx, const AddrClaim& c);
  // Checks every queued claim, one after the other.
  void claimPass(const Context& ctx) CUEBOLT_EXCLUDES(claimMu_);
  // Checks claims as they come, until ctx ends.
  void claimLoop(const Context& ctx);

  // One round of pings.
  void pingPass(const Context& ctx);
  // A round every 5 s, the first 5 s after the start, until ctx ends.
  void pingLoop(const Context& ctx);

 private:
  void conflict(const AddrClaim& c, const char* why);

  Deps d_;
  Mutex claimMu_;
  struct Pending {
    AddrClaim c;
    bool taken = false;  // a pass is checking it
  };
  std::map<std::string, Pending> claims_ CUEBOLT_GUARDED_BY(claimMu_);  // by id and address key
  std::map<std::string, Clock::time_point> refused_ CUEBOLT_GUARDED_BY(claimMu_);
  Chan<int> claimWake_{1};
};

}  // namespace cuebolt::node
