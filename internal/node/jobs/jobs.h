#pragma once
// The jobs engine: everything this node does with jobs, on both sides. As origin it
// creates jobs, offers them to their targets, hashes their files, changes their
// routes and pushes them; as receiver it accepts offers, runs one task per own item
// (receive, copy, land), follows route changes and answers item commands. What both
// sides read (the store, own items and their sync) is the state room's (JobState).
//
// SERVICES: it is handed what it uses (Jobs::Services) and never sees the node. The
// job store, this node's own items, their sync and the hash cache are the state of
// jobs (JobState), which the pages, the handlers and the placer read too; every
// change of an item of this node goes through its setSelf.
//
// LOCKING: `hashMu_` guards `hashing_` only. The item table and the route
// bookkeeping each have a lock of their own that is held for one operation; none is
// held while the store, the hub, the log or a peer is called. The store's functions
// run under its own lock and call nothing here.
//
// TASKS: item tasks run in the item table (joined by stop); offers, hashing and
// route pushes are one-off tasks.
//
// FOLDER node/jobs: the jobs engine: creation, copy jobs, offers, routes, hashes,
// item tasks, commands, the watch folder and drop boxes. It includes common, hub,
// peers, state, receive and placement (the placer only); it never sees the node or
// the handlers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/locks.h"
#include "match/index.h"
#include "node/common/records.h"
#include "node/jobs/items.h"
#include "node/receive/receive.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "transfer/io.h"

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

class ConfigStore;
class FreeSpace;
class Hub;
class Landing;
class LandingEnv;
class Logger;
class PeerClient;
class Peers;
class Placer;
class Reach;
class ResMgr;
class RouteKicks;
class NodeTasks;
struct Target;

// Program-wide gate of file sends: at most 8 at once in the whole process.
Gate& sendGate();

class Jobs {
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
    // This node's Resolume: the jobs engine subscribes to its coming online.
    ResMgr& res;
    // Places received files into this node's clip cells and takes them back out.
    Placer& placer;
  };

  explicit Jobs(Services s);
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Brings the store back to life after a start: own unfinished items run again,
  // offers of own jobs go out again and every own item is queued for its peers.
  void resumeAll();
  // Ends and joins every item task (after the supervisor's context was cancelled).
  void stop();

  // ---- receiving side of jobs ----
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
  bool isRunning(const ItemKey& key) const;
  // How many of this node's own items run or wait for their turn right now.
  int runningCount() const;
  // One item action ("undo", "apply", "force", "retry", "choose", "cancel") on this
  // node's items of a job; idx < 0 = every file. Throws Error with the user text.
  void command(const std::string& job, int64_t idx, const std::string& action, const std::string& arg);
  // Whether this node receives its own new job when the request does not say.
  bool selfTarget(const JobRequest& r);
  // Where browser uploads wait: the media folder's hidden staging folder.
  std::filesystem::path stagingDir();
  // Removes staging entries no unfinished job uses and nobody touched for 72 h.
  void cleanStaging();
  // The waits of receives (tests shorten them before items start).
  ReceiveTimes& receiveTimes() { return recvTimes_; }

  // ---- origin side of jobs ----
  // Job creation (jobs.cpp): the job as launched. `notes` gets the notes on paths
  // left out, whether or not a job was made; when none was made, nothing is stored
  // and Error (status 409) says why.
  Job createJob(const JobRequest& req, std::vector<std::string>* notes = nullptr);
  // Offers (offer.cpp). offer runs until the target accepts or refuses, 30 minutes
  // pass, the job is deleted or the node stops; acceptJob throws Error (409) with
  // the refusal.
  static constexpr Duration kOfferFor = std::chrono::minutes(30);
  static constexpr size_t kMaxOfferFiles = 2000;
  void offer(const std::string& job, const NodeRef& target);
  void acceptJob(const std::string& callerIP, Job job);
  // Route changes (routing.cpp). At the origin: reroute (throws Error 409) and the
  // push task; at a receiver: setRoute (false when refused), the pulls, the
  // download registry, the own-address test, the waiting state and the targets.
  void reroute(const std::string& job, const std::string& node, const std::string& kind);
  void pushRoute(const std::string& job, const std::string& node, const Route& route);
  bool setRoute(const std::string& job, const std::string& sender, const Route& route);
  void pullRoute(const Context& ctx, const Job& job);
  void pullRouteSoon(const Context& ctx, const Job& job);
  std::function<void()> watchRoute(const std::string& job, int64_t idx, std::function<void()> cancel);
  void kickRoute(const std::string& job);
  std::pair<int, bool> localAddr(const std::string& addr);
  void waitFor(const std::string& job, int64_t idx, const std::string& kind, const std::string& msg);
  // Shares of an agentless node (sharewait.cpp): before a file is received, the item
  // waits (phase "offline", or a route wait) until the share it lands in answers.
  // Returns when the item may go on; throws the context's error when it ends, or
  // "lần gửi đã bị xoá" when the job goes while it waits for its route's share.
  void waitShare(const Context& ctx, const std::string& job, int64_t idx);
  void waitRouteShare(const Context& ctx, const std::string& job, int64_t idx);
  std::pair<std::vector<Target>, bool> routeTargets(const Route& r, const Job& job);
  std::vector<Target> looseTargets(const Route& r, const Job& job);
  // Origin file hashes (hashes.cpp). The answer to one hash request: waits up to
  // `waitSec` seconds for the file's hash, starting the job's hashing when needed.
  struct HashAnswer {
    std::string hash;
    bool ready = false;
    std::string err;
  };
  HashAnswer waitHash(const Context& rctx, const std::string& job, int64_t idx, int64_t waitSec);
  // Hashes the files of a job that have no hash yet; one run per job at a time.
  void hashJob(const std::string& job);
  // The largest file a hash request hashes itself (hashNow).
  static constexpr int64_t kHashNowMax = 2 << 20;
  // Hashes one file of a job of this origin on the caller's thread and stores its
  // hash (a hash stored meanwhile wins); nothing for a big, missing or changed file.
  std::optional<std::string> hashNow(const Context& ctx, const std::string& job, int64_t idx);
 private:
  // What an item whose file is here shows while it is parked for Resolume.
  static constexpr const char* kFileWaitsForResolume = "file đã sẵn sàng — chờ Resolume bật Webserver";
  std::string ownId() const;
  const Context& ctx() const;
  RunningItems::Body itemBody(const std::string& job, int64_t idx);
  // Shows an item that waits for its turn to run.
  void showTurnWait(const std::string& job, int64_t idx);
  // receiving side of jobs
  void runItem(const Context& ctx, const std::string& job, int64_t idx);
  // After a resolution: true when it has set a finished phase (nothing to place, or
  // the cells hold the file already) and the item task must end.
  bool earlyExit(const std::string& job, int64_t idx, const match::Result& r, const FileSpec& file);
  // Starts the undo of an item in a task of its own under the item's key, so it never
  // runs beside the item's task; nothing starts while that key runs.
  void startUndo(const std::string& job, int64_t idx, bool force);
  // Settles, in a task of its own under the item's key (after the item's task if
  // that is still ending), the intent of an item stopped with a change of a cell
  // under way (Placer::settleStopped).
  void startSettle(const std::string& job, int64_t idx);
  void runCopy(const Context& ctx, int64_t idx, JobPtr job);
  std::filesystem::path copyOwn(const Context& ctx, int64_t idx, const Job& job, const FileSpec& file);
  void saved(const std::string& job, int64_t idx, const std::filesystem::path& path);
  std::filesystem::path fetch(const Context& ctx, const std::string& beside, const Job& job, const FileSpec& file);
  std::filesystem::path fetchTo(const Context& ctx, std::filesystem::path dest, const Job& job, const FileSpec& file);
  std::filesystem::path finishReceive(const std::filesystem::path& got, const Job& job, const FileSpec& file,
                                      const std::string& hash, const std::string& linkText, Duration took);
  std::string originHash(const Context& ctx, int64_t idx, const Job& job);
  // Where a receive fetches from, along its route (or without one), and why it must
  // wait when there is nowhere usable yet.
  std::pair<std::vector<Target>, std::string> receiveTargets(const Context& ctx, const Job& job,
                                                             const std::optional<Route>& route);
  // On an agentless node, a failure of the partial file that says its share went away
  // (unmounted or cut off under the transfer): waits until the share is there again
  // and answers true; false for any other failure or node.
  bool waitLostShare(const Context& ctx, const std::string& job, int64_t idx, const std::string& name,
                     const std::exception_ptr& err);
  // The waits of a receive: without its download slot, ended early by a route change.
  // `seen` is the route the pass went by: a different one stored by now ends the wait at once.
  void receiveWait(const Context& ctx, const std::string& job, int64_t idx, Duration d, Gate::Slot& slot,
                   const std::optional<Route>& seen);
  std::filesystem::path localSource(const Context& ctx, const std::string& job, int64_t idx, const std::string& beside,
                                    const FileSpec& file);
  std::string linkOrCopy(const Context& ctx, const std::filesystem::path& src, const std::filesystem::path& dst,
                         const transfer::Progress& progress);
  // Progress of a local copy: bytes done and their average speed since the start.
  transfer::Progress averageProgress(const std::string& job, int64_t idx);
  // origin side of jobs
  Job createCopyJob(const JobRequest& req, std::vector<std::string>& notes);
  Job launchJob(std::vector<std::string> src, std::vector<std::string>& notes, Job job, const JobRequest& req);

  Services s_;
  JobState& st_;
  // depends-on: cfg, log
  std::unique_ptr<LandingEnv> landingEnv_;
  std::unique_ptr<Landing> landing_;
  std::unique_ptr<RouteKicks> kicks_;
  ReceiveTimes recvTimes_;
  Gate dlSem_{2};
  // Small files are received through places of their own: their time goes to setting
  // up the request and the file rather than to moving bytes, so more of them at once
  // keep the link busy, and a big file's two places do not hold them up.
  Gate smallSem_{4};
  // hashing runs
  Mutex hashMu_;
  std::set<std::string> hashing_ CUEBOLT_GUARDED_BY(hashMu_);
  // A received file spends part of its body after its place is given back: reaching
  // the drive and being checked. More bodies than places keep the places busy meanwhile.
  RunningItems running_{RunningItems::Limits{.perJob = 8, .total = 128}};  // joined by stop
};

}  // namespace cuebolt::node
