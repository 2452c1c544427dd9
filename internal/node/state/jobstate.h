#pragma once
// What both sides of jobs read and change: the job store, this node's own items,
// the queue of own item states for the job's other nodes (and the sync loop that
// pushes it), and the hash cache. The origin's side and the receiving side each hold
// a reference to it; it calls neither.
//
// OWN ITEMS: every change of an item of this node goes through setSelf (or
// setSelfAndWork): the store numbers and stamps it, the pages are told and the item
// is queued for the job's origin and its other targets, whether or not the change
// altered anything. The placer reaches the same setters through its ItemPort.
//
// LOCKING: the dirty table, the origin searches and the hash cache each have a lock
// of their own held for one operation; none is held while the store, the hub, the
// log or a peer is called.
//
// TASKS: the sync loop is a named task of the supervisor; a search for an origin is
// a one-off task.
//
// FOLDER node/state: the state both sides of jobs read. It includes common, hub,
// peers and remote; the origin's side (jobs) and the receiving side (receive) sit
// above it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "node/common/itemport.h"
#include "node/common/records.h"
#include "node/state/hashcache.h"
#include "node/state/store.h"
#include "node/state/sync.h"

namespace cuebolt::node {

class ConfigStore;
class Hub;
class Logger;
class PeerClient;
class Peers;
class Probes;
class NodeTasks;

class JobState final : public ItemPort {
 public:
  struct Deps {
    ConfigStore& cfg;
    Logger& log;
    Store& store;
    Hub& hub;
    Peers& peers;
    PeerClient& client;
    NodeTasks& tasks;
    // Looks for a node at the addresses given for it and, when that node answers
    // there, puts it in the peer table.
    Probes& probes;
  };

  explicit JobState(Deps d);
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;

  Store& store() { return d_.store; }
  std::string ownId() const;
  // The node's lifetime: every task of jobs is a child of it.
  const Context& ctx() const;

  // ---- this node's own items (ItemPort) ----
  std::shared_ptr<const Job> jobCopy(const std::string& job) const override;
  // Changes one own item through the store (sequence + 1, time stamped) and, when the
  // store holds it, tells the pages and queues it for the job's other nodes, whether
  // or not fn changed anything.
  void setSelf(const std::string& job, int64_t idx, const ItemFn& fn) const override;
  // As setSelf, with a change of the work record on disk together with it.
  void setSelfAndWork(const std::string& job, int64_t idx, const WorkFn& work, const ItemFn& fn) const override;
  // A copy of the item's work record, made in the store when missing.
  Work work(const std::string& job, int64_t idx) const override;
  // Changes the journalled fields of an item's work record; a failed write is logged
  // and left to the periodic save.
  void workDurably(const std::string& job, int64_t idx, const WorkFn& fn) const override;
  // Whether a target has finished a job as far as the store knows (an unknown job
  // counts as finished).
  bool targetFinished(const std::string& job, const std::string& target);

  // ---- sync ----
  // The sync task's loop: pushes queued item states to online peers; returns when
  // the supervisor's context ends.
  void syncLoop();
  // Item states pushed by the peer `from`; only that peer's own items are taken.
  void receiveEvents(const std::string& from, const std::vector<EventMsg>& events);
  // Queues an own item for the job's origin and its other targets.
  void markDirty(const ItemKey& key);
  // Queues every own item of the jobs created within maxAge (0 = every job).
  void rebroadcast(Duration maxAge);
  // A peer started again: what it had merged of this node's items since its last
  // save is lost, and it would hear of them only at the next change or the minutely
  // resend (never for older jobs). Every own item of the jobs it belongs to is
  // queued for it.
  void peerRestarted(const std::string& peer);
  // A job's origin that the peer table does not show online is looked for at the
  // addresses the job gives for it, in a task of its own, at most once every 10 s
  // per origin. A receiver that lists no peers hears of its origin only this way.
  void findOrigin(const NodeRef& origin);
  // A node of a job pushed its states from ip while the peer table knows no address
  // of it (this node has just started and not yet heard of it, or hears no datagram
  // of it): its record is asked for there, on the port the job gives for it, in a
  // task of its own, at most once every 2 s per node. When that very node answers,
  // the address joins the peer table and its next push is taken. A node known at
  // other addresses is left to the check of claimed addresses.
  void checkPusher(const NodeRef& node, const std::string& ip);

  // ---- the hash cache (hashcache.h) ----
  void noteHash(const std::filesystem::path& path, const std::string& hash);
  std::string knownHash(const std::filesystem::path& path) const;

 private:
  void cleanDirty();
  void pushTo(const std::string& peer);
  // The search of findOrigin, past its checks.
  void searchOrigin(const NodeRef& origin);

  Deps d_;
  DirtyTable dirty_;
  SearchGate originSearch_{10s};
  SearchGate pusherCheck_{2s};
  HashCache hashes_;
  // depends-on: store, hub, dirty_
  std::unique_ptr<OwnItems> own_;
};

}  // namespace cuebolt::node
