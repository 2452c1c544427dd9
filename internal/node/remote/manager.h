#pragma once
// The manager of agentless machines: Resolume machines that run no node of their
// own. A host node drives each configured machine through an embedded node object in
// the same process: its own configuration folder (remoteDir), its own HTTP server
// on a loopback port the system picks, its own jobs and Resolume manager. The host
// lists the embedded node's loopback address as an internal manual peer and the
// embedded node lists the host's as its only manual peer, so offers, file fetches,
// item events and commands between them use the ordinary peer API. The embedded
// node writes received files into the machine's network share in use, which the
// manager's share check picks every 10 s.
//
// TASK. run() is the host's task "remotes": a sync and a share check at its start,
// a share check every 10 s, a sync and a share check after every kick().
//
// LOCKING. `mu_` guards `runs_` and every field of every run. sync, stopAll, links,
// isRemote and views hold it for their whole run; the share check holds it only to
// read the runs, to mark and unmark paths and to store results, and probes without
// it. While holding it the manager calls into embedded nodes, the host's peer table
// and the host's hub, none of which calls back here. The host's configuration is
// read before the lock is taken and updated (foundDir) before it is taken.
//
// FOLDER node/remote: the manager; it builds embedded nodes only through the
// factory its owner gives (it never includes core).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json_fwd.h"
#include "base/locks.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "node/common/config.h"
#include "node/common/serving.h"
#include "node/peers/machines.h"
#include "node/peers/peers.h"
#include "node/shares/shares.h"

namespace cuebolt::node {

class Hub;
class Logger;
class ResMgr;

// The configuration folder of a machine's embedded node: the host's folder joined
// with remoteFolderName(id); never outside the host's folder.
std::string remoteDir(const std::string& configDir, const std::string& id);

// What the page gets for one configured machine.
struct RemoteView {
  RemoteRes cfg;
  bool running = false;
  bool online = false;
  std::string product;   // omitted when empty
  std::string via;       // omitted when empty
  std::string viaLabel;  // omitted when empty
  std::string viaIP;     // omitted when empty
  int clips = 0;
  std::string shareUsed;  // omitted when empty
  bool shareOK = false;
  std::string shareErr;  // omitted when empty
  std::string resErr;    // omitted when empty
  int inShare = 0;
  std::vector<ShareState> shares;  // omitted when empty
};
OJson toOJson(const RemoteView& v);

// An embedded node as the manager drives it; the node object provides it.
class EmbeddedNode {
 public:
  virtual ~EmbeddedNode() = default;
  virtual ConfigStore& cfg() = 0;
  virtual Logger& log() = 0;
  virtual ResMgr& res() = 0;
  virtual Peers& peers() = 0;
  virtual void setSpeedLimit(int64_t mbps) = 0;
  // Listens on 127.0.0.1 at a port the system picks and starts the node's tasks.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual int port() const = 0;
  // What the node tells of itself to a peer that asks (its presence record).
  virtual netx::Announce announce() const = 0;
};

// Writes the keys an embedded node takes from its machine and its host into the
// embedded configuration `c`; every other key keeps the embedded node's own value.
// `share` is the share in use ("" for none). `hostPort` is the host's HTTP port.
void applyRemote(Config& c, const std::string& share, const RemoteRes& r, const Config& host, int hostPort);

class RemoteMgr final : public RemoteMachines {
 public:
  // The periods of the manager; tests shorten them.
  struct Timing {
    Duration checkEvery = 10s;
    Duration probeLimit = kShareProbeLimit;
  };
  struct Deps {
    ConfigStore& cfg;  // the host's
    Logger& log;
    Hub& hub;
    Peers& peers;
    std::string dir;         // the host's configuration folder
    const Serving& serving;  // the host's bound HTTP port
    std::function<std::vector<netx::Iface>()> ifaces;
    // Builds an embedded node on a configuration folder; it calls found with the
    // share root once it has found that by itself. Throws Error.
    std::function<std::unique_ptr<EmbeddedNode>(const std::string& dir,
                                                std::function<void(const std::string& root)> found)>
        make;
  };

  explicit RemoteMgr(Deps d);
  ~RemoteMgr() override;
  RemoteMgr(const RemoteMgr&) = delete;
  RemoteMgr& operator=(const RemoteMgr&) = delete;

  // The host's task; returns when ctx ends.
  void run(const Context& ctx);
  // Wakes run for a sync and a share check; wakes that find one waiting merge.
  void kick();
  // Brings the embedded nodes in line with the host's configuration.
  void sync();
  // Stops every embedded node and forgets it.
  void stopAll();
  // One pass of the share check over the running machines.
  void checkShares(const Context& ctx);
  // Stores a share root an embedded node found, unless the operator set one.
  void foundDir(const std::string& id, const std::string& root);

  // An embedded node runs for that id.
  bool isRemote(const std::string& id) const override;
  // The links of a running machine, one per link kind of its shares.
  std::vector<LinkView> links(const std::string& id) const override;
  std::vector<RemoteView> views() const;

  Timing timing;

 private:
  struct Run {
    RemoteRes cfg;
    std::unique_ptr<EmbeddedNode> node;
    std::string share;
    bool shareOK = false;
    std::string shareErr;
    std::set<std::string> checking;
    std::vector<ShareState> shares;
  };
  struct Probe;

  void checkMachine(const Context& ctx, const std::string& id, const std::vector<std::string>& paths,
                    const std::vector<netx::Iface>& ifaces);
  // True when the machine's node was built and started.
  bool startLocked(const RemoteRes& r, const Config& host) CUEBOLT_REQUIRES(mu_);
  void reapProbes(bool all);

  const Deps d_;
  Chan<int> kc_{1};

  mutable Mutex mu_;
  std::map<std::string, Run> runs_ CUEBOLT_GUARDED_BY(mu_);

  // probe threads not yet joined
  Mutex probeMu_;
  std::vector<std::shared_ptr<Probe>> probes_ CUEBOLT_GUARDED_BY(probeMu_);
};

}  // namespace cuebolt::node
