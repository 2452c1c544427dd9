#pragma once
// The origin's side of jobs: it creates jobs, offers them to their targets, hashes
// their files, changes their routes and pushes them, and takes the operator's item
// commands; the receiving side (Receiver) runs the items. What both sides read (the
// store, own items and their sync) is the state room's (JobState).
//
// SERVICES: it is handed what it uses (Jobs::Services) and never sees the node. The
// job store, this node's own items, their sync and the hash cache are the state of
// jobs (JobState), which the pages, the handlers and the placer read too; every
// change of an item of this node goes through its setSelf.
//
// LOCKING: `hashMu_` guards `hashing_`, `hashingFiles_` and `onHashRead_` only; it is
// held for one operation (or a wait on `hashedCv_`) and never while the store, the
// hub, the log or a peer is called. The store's functions run
// under its own lock and call nothing here.
//
// TASKS: offers, hashing and route pushes are one-off tasks of the supervisor.
//
// FOLDER node/jobs: the origin's side of jobs: creation, offers, routes, hashes,
// commands, the watch folder and drop boxes. It includes common, hub, peers, shares,
// state and receive; it never sees the node or the handlers.
#include <condition_variable>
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
#include "node/common/records.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "transfer/io.h"

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

class ConfigStore;
class Hub;
class Logger;
class PeerClient;
class Peers;
class Receiver;
class Reach;
class NodeTasks;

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
    Reach& reach;
    NodeTasks& tasks;
    JobState& state;
    // The receiving side: new own items start there, item commands act there.
    Receiver& receiver;
  };

  explicit Jobs(Services s);
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Brings the store back to life after a start: own unfinished items run again (on
  // the receiving side), offers of own jobs go out again and every own item is
  // queued for its peers.
  void resumeAll();
  // One item action ("undo", "apply", "force", "retry", "choose", "cancel") on this
  // node's items of a job; idx < 0 = every file. Throws Error with the user text.
  void command(const std::string& job, int64_t idx, const std::string& action, const std::string& arg);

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
  // Route changes (routing.cpp): reroute throws Error (409) when the route cannot
  // be changed; pushRoute is the task that takes the new route to the receiver.
  void reroute(const std::string& job, const std::string& node, const std::string& kind);
  void pushRoute(const std::string& job, const std::string& node, const Route& route);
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
  // Runs fn with a source file's path just before it is read for its hash (tests
  // count the reads and hold one back).
  void onHashRead(std::function<void(const fs::path&)> fn) CUEBOLT_EXCLUDES(hashMu_);
  // Runs fn when a caller finds a file already being hashed and waits for it (tests
  // wait for this instead of for a while).
  void onHashWait(std::function<void()> fn) CUEBOLT_EXCLUDES(hashMu_);

 private:
  // Takes a file of a job for hashing. A file another caller is hashing is not read
  // a second time: the call waits until that caller is done and answers false (its
  // stored hash, if any, is the answer). False too when ctx ends.
  bool claimFile(const Context& ctx, const std::string& job, int64_t idx) CUEBOLT_EXCLUDES(hashMu_);
  void releaseFile(const std::string& job, int64_t idx) CUEBOLT_EXCLUDES(hashMu_);
  // The hash of a claimed file: the cache's, else read from the source (opened
  // without following a link, and only when it is the file `f` records) and noted
  // in the cache. Throws the open's, the check's or the read's error.
  std::string readHash(const Context& ctx, const fs::path& path, const FileSpec& f) CUEBOLT_EXCLUDES(hashMu_);
  std::string ownId() const;
  const Context& ctx() const;
  Job createCopyJob(const JobRequest& req, std::vector<std::string>& notes);
  Job launchJob(std::vector<std::string> src, std::vector<std::string>& notes, Job job, const JobRequest& req);

  Services s_;
  JobState& st_;
  // hashing runs
  Mutex hashMu_;
  std::set<std::string> hashing_ CUEBOLT_GUARDED_BY(hashMu_);
  // files being hashed now, by the run or by a request: (job id, index)
  std::set<std::pair<std::string, int64_t>> hashingFiles_ CUEBOLT_GUARDED_BY(hashMu_);
  std::condition_variable hashedCv_;  // a file left hashingFiles_
  std::function<void(const fs::path&)> onHashRead_ CUEBOLT_GUARDED_BY(hashMu_);
  std::function<void()> onHashWait_ CUEBOLT_GUARDED_BY(hashMu_);
};

}  // namespace cuebolt::node
