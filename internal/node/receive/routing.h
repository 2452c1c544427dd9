#pragma once
// A receiver's side of routes. The origin is the authority on every route of its
// job (jobs/routing.h); a receiver stores only its own route, follows a change at
// once (every download registered under the job is cancelled and starts over on the
// new route), and finds the addresses to fetch from along its route.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/locks.h"
#include "netx/ifaces.h"
#include "node/common/records.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

// The node's route bookkeeping: running downloads by job and file (their cancel
// functions), the own-address table, and when each job's route was last pulled.
// Cancel functions only signal; they never call back into this record.
class RouteKicks {
 public:
  using Cancel = std::function<void()>;

  // Registers a download's cancel function under the job and file (replacing an
  // earlier one of that file) and returns what removes this registration again.
  std::function<void()> watch(const std::string& job, int64_t idx, Cancel cancel) CUEBOLT_EXCLUDES(mu_);
  // Cancels every download registered under the job; each removes itself as it ends.
  void kick(const std::string& job) CUEBOLT_EXCLUDES(mu_);
  size_t watched(const std::string& job) const CUEBOLT_EXCLUDES(mu_);

  // The zone index of an own address, and whether it is one; the table is rebuilt
  // from `list` when it is older than 1 s. Loopback addresses are always own.
  using AddrTable = std::map<std::string, int>;
  std::pair<int, bool> own(const std::string& addr, const std::function<AddrTable()>& list) CUEBOLT_EXCLUDES(mu_);

  // Whether a pull for the job may go now (none in the last 5 s); records it.
  bool mayPull(const std::string& job, Clock::time_point now) CUEBOLT_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  struct Watch {
    uint64_t token = 0;
    Cancel cancel;
  };
  std::map<std::string, std::map<int64_t, Watch>> m_ CUEBOLT_GUARDED_BY(mu_);
  uint64_t next_ CUEBOLT_GUARDED_BY(mu_) = 0;
  std::optional<AddrTable> addrs_ CUEBOLT_GUARDED_BY(mu_);
  Clock::time_point addrsAt_ CUEBOLT_GUARDED_BY(mu_){};
  std::map<std::string, Clock::time_point> pulled_ CUEBOLT_GUARDED_BY(mu_);
};

// What the target functions look up on this node.
struct TargetWorld {
  // Zone index of an own address, or nothing when it is not one.
  std::function<std::optional<int>(const std::string&)> ownZone;
  // The origin's addresses the peer table saw through an own address, newest first.
  std::function<std::vector<std::string>(const std::string& ownIP)> seenVia;
  std::vector<netx::Iface> ifaces;  // this node's IPv4 interfaces
};

// The download targets along a route and whether the route is usable from here.
std::pair<std::vector<Target>, bool> targetsAlong(const Route& r, const Job& job, const TargetWorld& w);
// The download targets of a "manual" route.
std::vector<Target> looseTargetsOf(const Route& r, const Job& job, const std::vector<netx::Iface>& ifaces);

}  // namespace cuebolt::node
