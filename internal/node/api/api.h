#pragma once
// What a request handler, a page view or a guest may touch: the node's services
// (Api) and the few facts of the node itself (Host), never the node object.
//
// RULE: everything here is a reference to a service that lives as long as the node;
// a handler keeps none of them beyond its request, starts tasks only through
// `tasks`, changes jobs only through `jobs` and `receiver`, and reaches Resolume only
// through `res`.
// Host answers without blocking: its figures are read under the node's own locks,
// one at a time, and none of its calls waits on the network.
//
// FOLDER node/api: the route table, guards, sessions, logins, guests,
// every handler, uploads, file serving and the page views. It may include every
// folder but core: handlers get Api, never the node.
#include <cstdint>
#include <string>
#include <vector>

#include "base/chan.h"

namespace cuebolt::netx {
struct Announce;
class Discovery;
}  // namespace cuebolt::netx

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

class ConfigStore;
struct Config;
class Hub;
class Jobs;
class Receiver;
class JobState;
class Logger;
class LoginGuard;
class PeerClient;
class Peers;
class Reach;
class RemoteMgr;
class Placer;
class ResMgr;
class Store;
class NodeTasks;
class WatchFolder;

// The node as its handlers see it.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string id() const = 0;
  virtual int port() const = 0;
  virtual const std::string& dir() const = 0;
  virtual int64_t boot() const = 0;
  virtual bool embedded() const = 0;
  // Where the worker waits for a request to end with an exit code (0 quit, 3 restart).
  virtual Chan<int>& quit() = 0;
  // Takes the node out of its run file: it is quitting for good, and a start from
  // now on must not take it for the running Cuebolt of its folder.
  virtual void leaving() = 0;
  // Folders the system keeps from the node (kept by the privacy task).
  virtual std::vector<std::string> blocked() const = 0;
  // Free bytes on the drive of a folder, from the free-space cache.
  virtual uint64_t freeSpace(const std::string& folder) = 0;
  // The discovery service: host nodes after Start; null otherwise.
  virtual netx::Discovery* disc() = 0;
  // Nudges discovery to announce at once (no-op while it does not run).
  virtual void kickDiscovery() = 0;
  virtual netx::Announce announce() const = 0;
  // The side effects of one settings change on the running services.
  virtual void applyConfig(const Config& before, const Config& after) = 0;
};

struct Api {
  Host& node;
  ConfigStore& cfg;
  Logger& log;
  Hub& hub;
  Store& store;
  // Own items, their sync and the hash cache.
  JobState& state;
  Jobs& jobs;
  // Own items' tasks, receives, staging and this node's routes.
  Receiver& receiver;
  Peers& peers;
  // Calls to other nodes (peerCall, callBase, transports).
  PeerClient& client;
  ResMgr& res;
  Placer& placer;
  LoginGuard& logins;
  WatchFolder& watch;
  RemoteMgr* remotes;  // host nodes only
  Reach& reach;
  NodeTasks& tasks;
  transfer::Limiter& limiter;
};

}  // namespace cuebolt::node
