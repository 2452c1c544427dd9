#pragma once
// The node object: the worker's service. It owns, for its whole life, the
// configuration store, the log, the job store, the page-event hub, the peer table,
// the discovery service (host node), the Resolume manager, the watch folder, the
// agentless-machine manager (host node), the rate limiter, the HTTP server and every
// background task it starts. Members are declared in dependency order, so they are
// destroyed safely in reverse.
//
// FOLDER node/core: the node object (it owns and wires every service in
// dependency order, starts and stops them), the worker and the ping of a running
// node. Only this folder includes node.h; nothing in internal/node includes core.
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
#include "base/locks.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/common/serving.h"
#include "node/common/version.h"
#include "node/hub/hub.h"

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
class ShareRootSearch;
class Placer;
class RemoteMgr;
class Peers;
class Store;
class PeerClient;
class Probes;
class FreeSpace;
class HubSource;
class LanLink;
class WatchFolder;
class Jobs;
class Receiver;
class JobState;
class Reach;
class NodeTasks;

// Start found another node program answering on the configured port.
inline constexpr ErrorId ErrAlreadyRunning{"ErrAlreadyRunning"};

class Node final : public Host {
 public:
  // Builds a node on a configuration folder (empty = the default folder). port > 0
  // overrides httpPort and is saved. Throws Error when the configuration cannot be
  // loaded or saved.
  // onShareRoot (an embedded node's host) is told the share root the node finds
  // by itself.
  static std::unique_ptr<Node> create(const std::string& dir, bool echo, int port, bool embedded,
                                      std::function<void(const std::string& root)> onShareRoot = {});
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Binds the port and starts every task. Throws Error (ErrAlreadyRunning when
  // another node answers on the configured port).
  void start();
  // Ends everything the node started; called once.
  void stop();

  // The node facts its handlers may read (api.h).
  std::string id() const override;
  Chan<int>& quit() override { return quit_; }
  void leaving() override;
  int port() const override { return serving_.port(); }
  const std::string& dir() const override { return dir_; }
  int64_t boot() const override { return boot_; }
  bool embedded() const override { return embedded_; }
  uint64_t freeSpace(const std::string& folder) override;
  std::vector<std::string> blocked() const override;
  void applyConfig(const Config& before, const Config& after) override;
  void kickDiscovery() override;
  netx::Announce announce() const override;
  netx::Discovery* disc() override { return disc_.get(); }

  // What the handlers are given: the services below and the facts above.
  Api& api() { return *api_; }

  ConfigStore& cfg() { return *cfg_; }
  Logger& log() { return *log_; }
  Hub& hub() { return *hub_; }
  ResMgr& res() { return *res_; }
  Placer& placer() { return *placer_; }
  // Held around every single clip replacement or undo call to Resolume.
  Mutex& applyMu() { return applyMu_; }
  Peers& peers() { return *peers_; }
  Store& store() { return *store_; }
  // What both sides of jobs read: own items, their sync, the hash cache.
  JobState& state() { return *state_; }
  // The origin's side of jobs: creation, offers, routes, hashes, item commands.
  Jobs& jobs() { return *jobs_; }
  // The receiving side of jobs: own items' tasks, receives, staging, own routes.
  Receiver& receiver() { return *recv_; }
  // Own references, names, interfaces, links and routes to other machines.
  Reach& reach() { return *reach_; }
  // The node's tasks and their lifetime context (cancelled by stop).
  NodeTasks& tasks() { return *tasks_; }
  transfer::Limiter& limiter() { return *limiter_; }
  // Calls to other nodes (peerCall, callBase, transports).
  PeerClient& client() { return *client_; }
  RemoteMgr* remotes() { return remotes_.get(); }
  WatchFolder& watch() { return *watch_; }
  LoginGuard& logins() { return logins_; }
  void setSpeedLimit(int64_t mbps);

  void writeRunFile() const;

  // ---- the share of an agentless node (a node standing in for a Resolume machine
  // that runs none; its files land in that machine's share) ----
  // The own share answers (always, on any other node); throws Error with the text
  // the waiting item shows.
  void shareReady();
  // Before a file is received: waits until the share it lands in answers (receiver.h).
  void waitShare(const Context& ctx, const std::string& job, int64_t idx);
  void waitRouteShare(const Context& ctx, const std::string& job, int64_t idx);

 private:
  Node() = default;
  void startEmbedded();
  void startTasks(bool host);
  void serve(http::Listener l);
  void saveStore();
  void saveLoop();
  void privacyLoop();

  LoginGuard logins_;
  // constant after create
  bool embedded_ = false;
  std::string dir_;
  int64_t boot_ = 0;
  // depends-on: nothing
  std::unique_ptr<ConfigStore> cfg_;
  // depends-on: cfg_ (folder)
  std::unique_ptr<Logger> log_;
  // depends-on: log_; every task is joined by stop (or the destructor) before the
  // members below go away
  std::unique_ptr<NodeTasks> tasks_;
  std::unique_ptr<Store> store_;
  // The bound port and the discovery service, set by start; read by remotes_,
  // reach_, probes_ and res_.
  Serving serving_;
  std::unique_ptr<transfer::Limiter> limiter_;
  // depends-on: cfg_, log_, store_, peers_ (read by the hub's source when it builds messages)
  std::unique_ptr<HubSource> hubSrc_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Peers> peers_;
  // depends-on: cfg_, peers_
  std::unique_ptr<PeerClient> client_;
  // depends-on: cfg_, log_, hub_, peers_, serving_
  std::unique_ptr<RemoteMgr> remotes_;  // host nodes only
  // depends-on: cfg_, peers_, remotes_, serving_
  std::unique_ptr<Reach> reach_;
  // depends-on: cfg_, peers_, client_, serving_
  std::unique_ptr<Probes> probes_;
  // depends-on: cfg_, log_, store_, hub_, peers_, client_, tasks_, probes_
  std::unique_ptr<JobState> state_;
  std::unique_ptr<FreeSpace> free_;
  // depends-on: cfg_, log_
  std::unique_ptr<ShareRootSearch> shareRoot_;
  Mutex applyMu_;
  // depends-on: cfg_, log_, hub_, applyMu_, tasks_, serving_, shareRoot_
  std::unique_ptr<ResMgr> res_;
  // depends-on: cfg_, log_, res_, applyMu_, state_
  std::unique_ptr<Placer> placer_;
  // depends-on: cfg_, log_, store_, hub_, peers_, client_, limiter_, free_, reach_,
  // tasks_, state_, res_ (subscribes to its coming online), placer_; its item tasks
  // are joined by stop (or the destructor)
  std::unique_ptr<Receiver> recv_;
  // depends-on: cfg_, log_, store_, hub_, peers_, client_, limiter_, reach_, tasks_,
  // state_, recv_
  std::unique_ptr<Jobs> jobs_;
  // depends-on: cfg_, jobs_, hub_
  std::unique_ptr<WatchFolder> watch_;
  // depends-on: every service above; binds hubSrc_
  std::unique_ptr<Api> api_;
  Chan<int> quit_{1};

  // made by start (host nodes); depends-on: peers_, log_. Destroyed only after its
  // task ended (stop joins every task).
  std::unique_ptr<LanLink> lan_;
  std::unique_ptr<netx::Discovery> disc_;

  // made by start
  std::unique_ptr<http::Server> srv_;
  std::thread serveThread_;
  std::atomic<bool> stopped_{false};

  mutable Mutex privMu_;
  std::vector<std::string> blocked_ CUEBOLT_GUARDED_BY(privMu_);
};

// True when a node program answers GET /api/v1/ping on 127.0.0.1:port within the
// time-out.
bool pingWorker(int port, Duration timeout);
inline bool isRunningAt(int port) { return pingWorker(port, 1500ms); }

}  // namespace cuebolt::node
