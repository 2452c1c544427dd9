/*
 * Queues changed item keys per peer and spaces out searches by id. JobState marks keys, sends what
 * batch returns and then acks that batch. Since batch removes nothing, a failed push stays queued.
 */
#include "node/state/sync.h"

#include "base/locks.h"

namespace cuebolt::node {

void DirtyTable::mark(const std::vector<std::string>& peers, const ItemKey& key) {
  MutexLock g(mu_);
  ++gen_;
  for (const auto& p : peers) dirty_[p][key] = gen_;
}

std::vector<std::string> DirtyTable::pending() {
  MutexLock g(mu_);
  std::vector<std::string> out;
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    // An ack can leave a peer without keys; such a peer is dropped here instead of reported.
    if (it->second.empty()) {
      it = dirty_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

DirtyTable::Batch DirtyTable::batch(const std::string& peer, size_t max) const {
  MutexLock g(mu_);
  Batch out;
  auto it = dirty_.find(peer);
  if (it == dirty_.end()) return out;
  for (const auto& [key, gen] : it->second) {
    if (out.size() >= max) break;
    out.emplace_back(key, gen);
  }
  return out;
}

void DirtyTable::ack(const std::string& peer, const Batch& sent) {
  MutexLock g(mu_);
  auto it = dirty_.find(peer);
  if (it == dirty_.end()) return;
  for (const auto& [key, gen] : sent) {
    auto k = it->second.find(key);
    // If a key sent at generation 5 is marked again at 6 before the ack, 5 no longer matches and
    // the key stays queued.
    if (k != it->second.end() && k->second == gen) it->second.erase(k);
  }
}

std::vector<std::pair<std::string, ItemKey>> DirtyTable::all() const {
  MutexLock g(mu_);
  std::vector<std::pair<std::string, ItemKey>> out;
  for (const auto& [peer, keys] : dirty_)
    for (const auto& [key, gen] : keys) out.emplace_back(peer, key);
  return out;
}

void DirtyTable::drop(const std::string& peer, const ItemKey& key) {
  MutexLock g(mu_);
  auto it = dirty_.find(peer);
  if (it == dirty_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) dirty_.erase(it);
}

size_t DirtyTable::queued(const std::string& peer) const {
  MutexLock g(mu_);
  auto it = dirty_.find(peer);
  return it == dirty_.end() ? 0 : it->second.size();
}

bool SearchGate::begin(const std::string& id, Clock::time_point now) {
  MutexLock g(mu_);
  auto it = last_.find(id);
  if (it != last_.end()) {
    // A refusal keeps the stored time, so frequent retries cannot postpone the next permit.
    if (now - it->second < every_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= cap_)
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= every_; });
  // Still full after the expired ids went: a new id is refused, while ids already held go on as
  // before.
  if (last_.size() >= cap_) return false;
  last_[id] = now;
  return true;
}

}  // namespace cuebolt::node
