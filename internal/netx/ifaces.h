#pragma once
// The node's picture of its own network links: IPv4 addresses of local interfaces
// (Iface) and interfaces with an IPv6 link-local address (Iface6), each sorted into
// a link kind. Discovery sends and listens on these; the peer table marks every peer
// address with the kind of the interface it was seen through.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/locks.h"
#include "netx/ip.h"
#include "netx/system.h"

namespace cuebolt::netx {

// One IPv4 address of a local interface. net and bcast are absent for the entries
// discovery builds for IPv6 link-local interfaces.
struct Iface {
  std::string name;   // as the system lists it
  std::string label;  // adapter name and description, else name
  std::string kind;
  IPAddr ip;                    // 4 bytes
  std::optional<IPNet> net;     // network address and 4-byte mask
  std::optional<IPAddr> bcast;  // only when the interface can broadcast
  bool operator==(const Iface& o) const = default;
};

// One interface with an IPv6 link-local address.
struct Iface6 {
  std::string name;
  std::string label;
  std::string kind;
  int index = 0;  // the system's interface index: the IPv6 zone
  IPAddr ip;      // its first fe80::/10 unicast address
  bool operator==(const Iface6& o) const = default;
};

// The process-wide table of adapter hints. Listing adapters can be slow, so the
// table is kept for 60 s; a forced call (discovery's start and kick) refreshes it
// early. A failed listing keeps the previous table (or installs an empty one) and
// still counts as an attempt, so it is retried only after 60 s or when forced. The
// lock is held for the whole listing: concurrent callers wait for one refresh.
class HintCache {
 public:
  std::shared_ptr<const Hints> get(System& sys, bool force, Clock::time_point now) CUEBOLT_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::shared_ptr<const Hints> table_ CUEBOLT_GUARDED_BY(mu_);
  Clock::time_point at_ CUEBOLT_GUARDED_BY(mu_){};
};
HintCache& processHints();

// IPv4 entries from an interface list: up, non-loopback interfaces; one entry per
// IPv4 address with a mask; kind from the hint (else from the name); a wired or
// other link on 169.254/16 is "direct"; sorted stably by priority, highest first.
std::vector<Iface> ifacesFrom(const std::vector<SysIface>& sys, const Hints& hints);
// IPv6 link-local entries: up, non-loopback, multicast interfaces not skipped by
// name and not of kind "other"; one entry each, in system order.
std::vector<Iface6> ll6From(const std::vector<SysIface>& sys, const Hints& hints);

// The running system's lists; empty when the system cannot list interfaces.
std::vector<Iface> listIfaces(bool force);
std::vector<Iface6> listLL6(bool force);

// The entry whose subnet holds ip, preferring higher priority, then the earlier
// entry. IPv6 addresses are never found.
std::optional<Iface> localFor(const std::vector<Iface>& ifaces, const IPAddr& ip);

// An IPv4 address in 169.254.0.0/16 (also in IPv4-mapped form).
bool isLinkLocal(const IPAddr& ip);

// Every host address of the local subnets for the search of machines on the LAN:
// own addresses and link-local subnets left out, wider subnets cut to the own /24.
std::vector<IPAddr> sweepList(const std::vector<Iface>& ifaces);

}  // namespace cuebolt::netx
