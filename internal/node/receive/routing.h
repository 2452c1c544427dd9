#pragma once
// A receiver's side of routes. The origin is the authority on every route of its
// job (jobs/routing.h); a receiver stores only its own route, follows a change at
// once (every download registered under the job is cancelled and starts over on the
// new route), and finds the addresses to fetch from along its route.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A download along a route ends when this machine loses the address the route
// receives on. One thread looks at every watched address once a period, for all
// downloads at once: a thread per download cost thousands of thread starts for a
// folder of small files. The thread starts with the first watch and ends with stop().
// A loopback address belongs to the machine for as long as it runs: it is never
// watched, and costs nothing.
//
// LOCKING: mu_ guards the watches; the address check runs without it, the `lost`
// functions under it (they only signal: set a flag, cancel a Context), so a removed
// watch is never called after its remover returns.
class AddrWatch {
 public:
  // Whether an address is this machine's own now.
  using Own = std::function<bool(const std::string&)>;

  explicit AddrWatch(Own own, Duration period = std::chrono::seconds(1));
  ~AddrWatch();
  AddrWatch(const AddrWatch&) = delete;
  AddrWatch& operator=(const AddrWatch&) = delete;

  // Calls lost once when addr is found not to be own (the watch then ends by
  // itself); returns what removes the watch, after which lost is not called.
  std::function<void()> watch(const std::string& addr, std::function<void()> lost) CUEBOLT_EXCLUDES(mu_);
  // Ends the thread; later watches are never called.
  void stop() CUEBOLT_EXCLUDES(mu_);
  // How many threads were started for watching (one at most).
  int threadsStarted() const CUEBOLT_EXCLUDES(mu_);

 private:
  void run() CUEBOLT_EXCLUDES(mu_);

  const Own own_;
  const Duration period_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  struct Watch {
    std::string addr;
    std::function<void()> lost;
  };
  std::map<uint64_t, Watch> watches_ CUEBOLT_GUARDED_BY(mu_);
  uint64_t next_ CUEBOLT_GUARDED_BY(mu_) = 0;
  bool stopped_ CUEBOLT_GUARDED_BY(mu_) = false;
  int started_ CUEBOLT_GUARDED_BY(mu_) = 0;
  std::thread thread_;  // started under mu_, joined by stop()
};

// What the target functions look up on this node.
struct TargetWorld {
  // Zone index of an own address, or nothing when it is not one.
  std::function<std::optional<int>(const std::string&)> ownZone;
  // The origin's addresses the peer table saw through an own address, newest first.
  std::function<std::vector<std::string>(const std::string& ownIP)> seenVia;
  std::vector<netx::Iface> ifaces;  // this node's IPv4 interfaces
  // Whether the origin is known to be at an address (see originKnownAt); a route's
  // `from` anywhere else is never fetched from.
  std::function<bool(const std::string&)> originAt;
};

// The download targets along a route and whether the route is usable from here.
std::pair<std::vector<Target>, bool> targetsAlong(const Route& r, const Job& job, const TargetWorld& w);
// The download targets of a "manual" route; its `from` only where originAt holds.
std::vector<Target> looseTargetsOf(const Route& r, const Job& job, const std::vector<netx::Iface>& ifaces,
                                   const std::function<bool(const std::string&)>& originAt);

// Whether a job's origin is known to be at an address, zones aside: the peer table
// holds it there (known: its addresses there), or the job names it among the
// origin's addresses, which an offer's acceptance kept only where the origin is
// known or where the offer came from. A route names addresses, and a route comes
// from an offer or from whoever passes for the origin: it must not send this node's
// requests, with its group and id, wherever it likes.
bool originKnownAt(const Job& job, const std::vector<std::string>& known, const std::string& addr);
// The route with its share kept only when it is one of this node's own shares (an
// agentless machine's node writes into the share its route names).
Route withOwnShare(Route r, const std::vector<std::string>& shares);

}  // namespace cuebolt::node
