#pragma once
// The queue of own item states waiting to reach other nodes.
//
// For each peer it holds the keys of the items that peer has not been sent in their
// latest state, each with the generation of its last marking. A push takes a batch of
// keys with their generations, reads the items from the job store, sends them, and
// then acknowledges the batch: a key leaves the queue only when its generation is
// still the one that was sent, so an item changed during a push goes out again with
// the next one. Only keys are queued; the state sent is always the newest stored.
//
// LOCKING: one lock (the node's sync lock) guards the table; it is held only for one
// operation and never while the job store is read or a request is under way.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/locks.h"
#include "node/common/records.h"

namespace cuebolt::node {

// How often queued states are pushed, and how many go in one request.
inline constexpr Duration kSyncTick = 350ms;
inline constexpr size_t kSyncBatch = 400;

class DirtyTable {
 public:
  using Batch = std::vector<std::pair<ItemKey, uint64_t>>;

  // Queues key for every peer listed, with one new generation.
  void mark(const std::vector<std::string>& peers, const ItemKey& key) CUEBOLT_EXCLUDES(mu_);
  // The peers that have queued keys; entries left empty are dropped.
  std::vector<std::string> pending() CUEBOLT_EXCLUDES(mu_);
  // Up to max queued keys of a peer with their generations.
  Batch batch(const std::string& peer, size_t max) const CUEBOLT_EXCLUDES(mu_);
  // Removes the keys of a batch whose generation has not changed since.
  void ack(const std::string& peer, const Batch& sent) CUEBOLT_EXCLUDES(mu_);
  // Every queued (peer, key).
  std::vector<std::pair<std::string, ItemKey>> all() const CUEBOLT_EXCLUDES(mu_);
  // Removes one queued key (and the peer's entry once it is empty).
  void drop(const std::string& peer, const ItemKey& key) CUEBOLT_EXCLUDES(mu_);
  size_t queued(const std::string& peer) const CUEBOLT_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::map<ItemKey, uint64_t>> dirty_ CUEBOLT_GUARDED_BY(mu_);
  uint64_t gen_ CUEBOLT_GUARDED_BY(mu_) = 0;
};

// Per node id, whether a search for that node may begin now: at most one every
// `every`, and at most `cap` ids remembered at once, so the nodes of the group
// cannot make it grow by naming ever new ones (a new id beyond that waits until a
// remembered one is older than `every`).
class SearchGate {
 public:
  explicit SearchGate(Duration every, size_t cap = 256) : every_(every), cap_(cap) {}
  bool begin(const std::string& id, Clock::time_point now) CUEBOLT_EXCLUDES(mu_);

 private:
  const Duration every_;
  const size_t cap_;
  Mutex mu_;
  std::map<std::string, Clock::time_point> last_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace cuebolt::node
