#pragma once
// The node object: the worker's service. It owns, for its whole life, the
// configuration store, the log, the job store, the page-event hub, the peer table,
// the discovery service (host node), the Resolume manager, the watch folder, the
// agentless-machine manager (host node), the rate limiter, the HTTP server and every
// background task it starts. Members are declared in dependency order, so they are
// destroyed safely in reverse.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "node/auth.h"
#include "node/hub.h"
#include "node/items.h"
#include "node/receive.h"
#include "node/store.h"
#include "node/sync.h"
#include "transfer/io.h"

namespace cuebolt::http {
class Server;
class Mux;
class Listener;
}  // namespace cuebolt::http

namespace cuebolt::netx {
struct Announce;
class Discovery;
}

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

class ConfigStore;
struct Config;
class Logger;
class ResMgr;
class RemoteMgr;
class Peers;
class Store;
class PeerClient;
class Probes;
class FreeSpace;
class LanLink;
class WatchFolder;
class Landing;
class LandingEnv;
class HashCache;
class RouteKicks;
struct Target;

inline constexpr const char* kVersion = "1.7.0";
inline constexpr const char* kProduct = "Cuebolt";

// Start found another node program answering on the configured port.
inline constexpr ErrorId ErrAlreadyRunning{"ErrAlreadyRunning"};

// The operating system this node runs on, as announced ("Linux" here).
const char* systemName();

// Program-wide gate of file sends: at most 8 at once in the whole process.
Gate& sendGate();

class Node {
 public:
  // Builds a node on a configuration folder (empty = the default folder). port > 0
  // overrides httpPort and is saved. Throws Error when the configuration cannot be
  // loaded or saved.
  static std::unique_ptr<Node> New(const std::string& dir, bool echo, int port, bool embedded);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Binds the port and starts every task. Throws Error (ErrAlreadyRunning when
  // another node answers on the configured port).
  void Start();
  // Ends everything the node started; called once.
  void Stop();

  std::string ID() const;
  // Where the worker waits for a request to end with an exit code (0 quit, 3 restart).
  Chan<int>& Quit() { return quit_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  int64_t boot() const { return boot_; }
  bool embedded() const { return embedded_; }

  ConfigStore& cfg() { return *cfg_; }
  Logger& log() { return *log_; }
  Hub& hub() { return *hub_; }
  ResMgr& res() { return *res_; }
  // Held around every single clip replacement or undo call to Resolume.
  std::mutex& applyMu() { return applyMu_; }
  Peers& peers() { return *peers_; }
  Store& store() { return *store_; }
  transfer::Limiter& limiter() { return *limiter_; }
  // Calls to other nodes (peerCall, callBase, transports).
  PeerClient& client() { return *client_; }
  // The discovery service: host nodes after Start; null otherwise.
  netx::Discovery* disc() { return disc_.get(); }
  RemoteMgr* remotes() { return remotes_.get(); }
  WatchFolder& watch() { return *watch_; }
  LoginGuard& logins() { return logins_; }
  // Free bytes on the drive of a folder, from the free-space cache.
  uint64_t freeSpace(const std::string& folder);
  // Folders the system keeps from the node (kept by the privacy task).
  std::vector<std::string> blocked() const;
  // The side effects of one settings change on the running services.
  void applyConfig(const Config& before, const Config& after);
  // Nudges discovery to announce at once (no-op while it does not run).
  void kickDiscovery();
  void setSpeedLimit(int64_t mbps);

  // How many of this node's own items run or wait for their turn right now.
  int runningCount() const;
  const Context& ctx() const { return ctx_; }

  // Starts a named long-running task that is started again 1 s after an
  // unexpected fault; it ends when fn returns normally or the node stops.
  void goSafe(const std::string& name, std::function<void()> fn);
  // Runs a one-off task body; an unexpected fault is logged and ends the task only.
  void guard(const std::string& name, const std::function<void()>& fn);
  // Starts a one-off task under guard; the node joins it when it stops.
  void goGuarded(const std::string& name, std::function<void()> fn);

  netx::Announce announce() const;
  void writeRunFile() const;

  // The HTTP handler of this node (router, guards and the fault reply).
  http::Handler routes();

  // ---- receiving side of jobs ----
  // This node's own items. setSelf changes one through the job store (sequence + 1,
  // time stamped) and, when the store holds it, tells the pages and queues it for
  // the job's other nodes, whether or not fn changed anything.
  void setSelf(const std::string& job, int64_t idx, const ItemFn& fn);
  // A copy of the item's work record, made in the store when missing.
  Work work(const std::string& job, int64_t idx);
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
  // Whether a target has finished a job as far as this node's store knows (an
  // unknown job counts as finished).
  bool targetFinished(const std::string& job, const std::string& target);
  // One item action ("undo", "apply", "force", "retry", "choose", "cancel") on this
  // node's items of a job; idx < 0 = every file. Throws Error with the user text.
  void command(const std::string& job, int64_t idx, const std::string& action, const std::string& arg);
  // Item states pushed by the peer `from`; only that peer's own items are taken.
  void receiveEvents(const std::string& from, const std::vector<eventMsg>& events);
  // Queues an own item for the job's origin and its other targets.
  void markDirty(const ItemKey& key);
  // Queues every own item of the jobs created within maxAge (0 = every job).
  void rebroadcast(Duration maxAge);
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
  Job CreateJob(const JobRequest& req, std::vector<std::string>* notes = nullptr);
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
  // The hash cache (hashcache.h).
  void noteHash(const std::filesystem::path& path, const std::string& hash);
  std::string knownHash(const std::filesystem::path& path) const;

 private:
  Node() = default;
  void startEmbedded();
  void startTasks(bool host);
  void serve(http::Listener l);
  void saveStore();
  void saveLoop();
  void privacyLoop();
  void resumeAll();
  RunningItems::Body itemBody(const std::string& job, int64_t idx);
  // Shows an item that waits for its turn to run.
  void showTurnWait(const std::string& job, int64_t idx);
  // receiving side of jobs
  void runItem(const Context& ctx, const std::string& job, int64_t idx);
  void runCopy(const Context& ctx, int64_t idx, Job job);
  std::filesystem::path copyOwn(const Context& ctx, int64_t idx, const Job& job, const FileSpec& file);
  void saved(const std::string& job, int64_t idx, const std::filesystem::path& path);
  std::filesystem::path fetch(const Context& ctx, const std::string& beside, const Job& job, const FileSpec& file);
  std::filesystem::path fetchTo(const Context& ctx, std::filesystem::path dest, const Job& job, const FileSpec& file);
  std::filesystem::path finishReceive(const std::filesystem::path& got, const Job& job, const FileSpec& file,
                                      const std::string& hash, const std::string& linkText, Duration took);
  std::string originHash(const Context& ctx, int64_t idx, const Job& job);
  // Where a receive fetches from, along its route (or without one), and why it must
  // wait when there is nowhere usable yet.
  std::pair<std::vector<Target>, std::string> receiveTargets(const Job& job, const std::optional<Route>& route);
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
  void cleanDirty();
  void syncLoop();
  void pushTo(const std::string& peer);
  void logFault(const std::string& name, const std::string& what);
  // Joins every task and one-off task, after the node's context was cancelled.
  void joinTasks();
  void registerRoutes(http::Mux& m);

  LoginGuard logins_;
  // constant after New
  bool embedded_ = false;
  std::string dir_;
  int64_t boot_ = 0;
  // depends-on: nothing
  std::unique_ptr<ConfigStore> cfg_;
  // depends-on: cfg_ (folder)
  std::unique_ptr<Logger> log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<transfer::Limiter> limiter_;
  // depends-on: cfg_, log_, store_, peers_ (read by the hub's source when it builds messages)
  std::unique_ptr<Hub::Source> hubSrc_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Peers> peers_;
  // depends-on: cfg_, peers_
  std::unique_ptr<PeerClient> client_;
  std::unique_ptr<Probes> probes_;
  std::unique_ptr<FreeSpace> free_;
  std::mutex applyMu_;
  // depends-on: cfg_, log_, hub_, applyMu_
  std::unique_ptr<ResMgr> res_;
  std::unique_ptr<WatchFolder> watch_;
  std::unique_ptr<RemoteMgr> remotes_;  // host nodes only
  Gate dlSem_{2};
  Chan<int> quit_{1};

  // made by Start (host nodes); depends-on: peers_, log_. Destroyed only after its
  // task ended (Stop joins every task).
  std::unique_ptr<LanLink> lan_;
  std::unique_ptr<netx::Discovery> disc_;

  // made by Start
  // Until Start makes the node's lifetime context, tasks started early (tests start
  // items on nodes they never start) end with the node object.
  Context ctx_ = Context::background().child();
  std::unique_ptr<http::Server> srv_;
  std::thread serveThread_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopped_{false};

  // origin side of jobs
  Job createCopyJob(const JobRequest& req, std::vector<std::string>& notes);
  Job launchJob(std::vector<std::string> src, std::vector<std::string>& notes, Job job, const JobRequest& req);
  // hashing runs (guarded by hashMu_), the hash cache, the route bookkeeping
  std::mutex hashMu_;
  std::set<std::string> hashing_;
  std::unique_ptr<HashCache> hashes_;
  std::unique_ptr<RouteKicks> kicks_;

  // tasks, joined by Stop
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> oneOffs_;  // goGuarded: thread, ended

  // guarded by privMu_
  mutable std::mutex privMu_;
  std::vector<std::string> blocked_;

  // receiving side of jobs; depends-on: cfg_, log_, store_, hub_, peers_, limiter_, ctx_
  ReceiveTimes recvTimes_;
  std::unique_ptr<LandingEnv> landingEnv_;
  std::unique_ptr<Landing> landing_;
  DirtyTable dirty_;
  std::unique_ptr<OwnItems> own_;
  RunningItems running_;  // joined by Stop
};

// True when a node program answers GET /api/v1/ping on 127.0.0.1:port within the
// time-out.
bool PingWorker(int port, Duration timeout);
inline bool IsRunningAt(int port) { return PingWorker(port, 1500ms); }

// An error text for users, with a hint when the system refused access.
std::string explain(const std::exception& e);
std::string explain(const std::exception_ptr& e);

}  // namespace cuebolt::node
