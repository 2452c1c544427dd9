#pragma once
// The receiving side of jobs: one task per own item (receive, copy, land), the
// receives themselves, the waits for an agentless node's shares, the staging folder
// of browser uploads, and this node's half of routes (it stores its own route,
// follows a change at once and finds the addresses to fetch from along it). The
// origin's side (jobs) starts items and hands item commands on through it.
//
// SERVICES: it is handed what it uses (Receiver::Services) and never sees the node.
// Every change of an own item goes through the shared state's setSelf.
//
// LOCKING: the item table and the route bookkeeping each have a lock of their own
// held for one operation; none is held while the store, the hub, the log or a peer
// is called.
//
// TASKS: item tasks run in the item table (joined by stop).
//
// FOLDER node/receive: receiving files: the item tasks and what they rest on (waits,
// landing names and their environment, free space, routes along which files come).
// It includes common, hub, peers, shares, state and placement (the placer only);
// the origin's side, jobs, sits above it.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "match/index.h"
#include "node/common/itemport.h"
#include "node/common/records.h"
#include "node/receive/items.h"
#include "node/receive/receive.h"
#include "transfer/io.h"

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

class AddrWatch;
class ConfigStore;
class FreeSpace;
class Hub;
class JobState;
class Landing;
class LandingEnv;
class Logger;
class NodeTasks;
class PeerClient;
class Peers;
class Placer;
class Reach;
class ResMgr;
class RouteKicks;
class Store;
struct Target;

class Receiver {
 public:
  struct Services {
    ConfigStore& cfg;
    Logger& log;
    Store& store;
    Hub& hub;
    Peers& peers;
    PeerClient& client;
    transfer::Limiter& limiter;
    FreeSpace& free;
    Reach& reach;
    NodeTasks& tasks;
    JobState& state;
    // Whether this node's Resolume answers now.
    std::function<bool()> resolumeOnline;
    // This node's Resolume: the receiver subscribes to its coming online.
    ResMgr& res;
    // Places received files into this node's clip cells and takes them back out.
    Placer& placer;
  };

  explicit Receiver(Services s);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // After a start: own unfinished items run again, undos and unsettled changes of
  // cells are taken up again; sequence numbers of own items are raised past what
  // peers may hold.
  void resume();
  // Ends and joins every item task (after the supervisor's context was cancelled).
  void stop();

  // ---- item tasks ----
  // Starts this node's task for one of its items unless one runs or waits for its
  // turn; returns at once. An item that must wait for its turn shows so meanwhile.
  void startItem(const std::string& job, int64_t idx);
  // Resolume came online: the items whose file is here and that ended waiting for it
  // run again (one that is ending right now runs once more).
  void resolumeOnline();
  // Cancels the item's task and waits about a second at most for it to end.
  void stopItem(const std::string& job, int64_t idx);
  // Stops the item's task and starts it again from the beginning, once the old one
  // has ended; the new task may leave a finished phase.
  void restartItem(const std::string& job, int64_t idx);
  // Starts the undo of an item in a task of its own under the item's key, so it never
  // runs beside the item's task; nothing starts while that key runs.
  void startUndo(const std::string& job, int64_t idx, bool force);
  // Settles, in a task of its own under the item's key (after the item's task if
  // that is still ending), the intent of an item stopped with a change of a cell
  // under way (Placer::settleStopped).
  void startSettle(const std::string& job, int64_t idx);
  bool isRunning(const ItemKey& key) const;
  // How many of this node's own items run or wait for their turn right now.
  int runningCount() const;

  // ---- staging ----
  // Whether this node receives its own new job when the request does not say.
  bool selfTarget(const JobRequest& r);
  // Where browser uploads wait: the media folder's hidden staging folder.
  std::filesystem::path stagingDir();
  // Removes staging entries no unfinished job uses and nobody touched for 72 h.
  void cleanStaging();
  // The waits of receives (tests shorten them before items start).
  ReceiveTimes& receiveTimes() { return times_; }
  // Threads started so far to watch the own addresses routes receive on (tests).
  int addrWatchThreads() const;

  // ---- routes ----
  // Stores a route of this node pushed by the job's origin (or pulled from it, with
  // an empty sender) and restarts the job's downloads on it; false when the job is
  // unknown or the sender is not its origin.
  bool setRoute(const std::string& job, const std::string& sender, const Route& route);

  // ---- shares of an agentless node ----
  // Before a file is received, the item waits (phase "offline", or a route wait)
  // until the share it lands in answers. Returns when the item may go on; throws the
  // context's error when it ends, or "lần gửi đã bị xoá" when the job goes while it
  // waits for its route's share.
  void waitShare(const Context& ctx, const std::string& job, int64_t idx);
  void waitRouteShare(const Context& ctx, const std::string& job, int64_t idx);

 private:
  // One receive of one file (fetch.cpp).
  class Fetch;

  // What an item whose file is here shows while it is parked for Resolume.
  static constexpr const char* kFileWaitsForResolume = "file đã sẵn sàng — chờ Resolume bật Webserver";
  std::string ownId() const;
  const Context& ctx() const;
  RunningItems::Body itemBody(const std::string& job, int64_t idx);
  // Shows an item that waits for its turn to run.
  void showTurnWait(const std::string& job, int64_t idx);

  // ---- the item's road (pipeline.cpp, copyjob.cpp) ----
  void runItem(const Context& ctx, const std::string& job, int64_t idx);
  // After a resolution: true when it has set a finished phase (nothing to place, or
  // the cells hold the file already) and the item task must end.
  bool earlyExit(const std::string& job, int64_t idx, const match::Result& r, const FileSpec& file);
  void runCopy(const Context& ctx, int64_t idx, JobPtr job);
  std::filesystem::path copyOwn(const Context& ctx, int64_t idx, const Job& job, const FileSpec& file);
  // The item ends "saved" with the file at path, which holds size bytes (checked by
  // the caller).
  void saved(const std::string& job, int64_t idx, const std::filesystem::path& path, int64_t size);

  // ---- receives (fetch.cpp) ----
  std::filesystem::path fetch(const Context& ctx, const std::string& beside, const Job& job, const FileSpec& file);
  std::filesystem::path fetchTo(const Context& ctx, std::filesystem::path dest, const Job& job, const FileSpec& file,
                                bool fresh = false);
  std::string originHash(const Context& ctx, int64_t idx, const Job& job);
  // Where a receive fetches from, along its route (or without one), and why it must
  // wait when there is nowhere usable yet.
  std::pair<std::vector<Target>, std::string> receiveTargets(const Context& ctx, const Job& job,
                                                             const std::optional<Route>& route);
  // The waits of a receive: without its download slot, ended early by a route change.
  // `seen` is the route the pass went by: a different one stored by now ends the wait at once.
  void receiveWait(const Context& ctx, const std::string& job, int64_t idx, Duration d, Gate::Slot& slot,
                   const std::optional<Route>& seen);

  // ---- local copies (staging.cpp) ----
  std::filesystem::path localSource(const Context& ctx, const std::string& job, int64_t idx, const std::string& beside,
                                    const FileSpec& file);
  std::string linkOrCopy(const Context& ctx, const std::filesystem::path& src, const std::filesystem::path& dst,
                         const transfer::Progress& progress);
  // Progress of a local copy: bytes done and their average speed since the start.
  transfer::Progress averageProgress(const std::string& job, int64_t idx);

  // ---- this node's half of routes (routing.cpp) ----
  // Asks the origin for this node's route in the job; a pull goes at most every 5 s
  // per job (pullRouteSoon).
  void pullRoute(const Context& ctx, const Job& job);
  void pullRouteSoon(const Context& ctx, const Job& job);
  // Registers a cancel function that a route change of the job fires; returns what
  // removes it again.
  std::function<void()> watchRoute(const std::string& job, int64_t idx, std::function<void()> cancel);
  void kickRoute(const std::string& job);
  // The zone index of an own address, and whether it is one.
  std::pair<int, bool> localAddr(const std::string& addr);
  // Shows the item waiting for its route (kind) with msg; an item that shows just
  // that already is left alone.
  void waitFor(const std::string& job, int64_t idx, const std::string& kind, const std::string& msg);
  std::pair<std::vector<Target>, bool> routeTargets(const Route& r, const Job& job);
  std::vector<Target> looseTargets(const Route& r, const Job& job);
  // Whether the job's origin is known at an address (originKnownAt, with the peer
  // table's addresses of it now); for use while job is in hand.
  std::function<bool(const std::string&)> originAtFor(const Job& job);

  Services s_;
  JobState& st_;
  // depends-on: cfg, log
  std::unique_ptr<LandingEnv> landingEnv_;
  std::unique_ptr<Landing> landing_;
  std::unique_ptr<RouteKicks> kicks_;
  // depends-on: kicks_ (its own-address table); stopped by stop()
  std::unique_ptr<AddrWatch> addrWatch_;
  ReceiveTimes times_;
  Gate dlSem_{2};
  // Small files are received through places of their own: their time goes to setting
  // up the request and the file rather than to moving bytes, so more of them at once
  // keep the link busy, and a big file's two places do not hold them up.
  Gate smallSem_{4};
  // A received file spends part of its body after its place is given back: reaching
  // the drive and being checked. More bodies than places keep the places busy meanwhile.
  RunningItems running_{RunningItems::Limits{.perJob = 8, .total = 128}};  // joined by stop
};

}  // namespace cuebolt::node
