// Item-state sync between nodes: each change of an own item is queued for the job's
// origin and its other targets; states pushed by a peer are merged by sequence number.
#include "node/sync.h"

#include "node/node.h"
#include "node/peerclient.h"
#include "node/peers.h"

namespace cuebolt::node {

void Node::markDirty(const ItemKey& key) {
  const std::string self = ID();
  std::vector<std::string> peers;
  auto add = [&](const std::string& id) {
    if (!id.empty() && id != self) peers.push_back(id);
  };
  // Only the job's nodes are read: a copy of the whole job (thousands of files) for
  // every state change made a job's waiting items cost the square of its size.
  if (!store_->With(key.Job, [&](JobRec& r) {
        add(r.job.origin.id);
        for (const auto& t : r.job.targets) add(t.id);
      }))
    return;
  if (!peers.empty()) dirty_.mark(peers, key);
}

void Node::receiveEvents(const std::string& from, const std::vector<eventMsg>& events) {
  const std::string self = ID();
  for (const auto& e : events) {
    // A node's own items change only on that node, and a peer speaks only for itself.
    if (e.node.empty() || e.node == self || e.node != from) continue;
    if (store_->Merge(e.job, e.node, e.idx, e.item)) hub_->Item(e.job, e.node, static_cast<int>(e.idx));
  }
}

void Node::cleanDirty() {
  for (const auto& [peer, key] : dirty_.all())
    if (!store_->Has(key.Job)) dirty_.drop(peer, key);
}

void Node::rebroadcast(Duration maxAge) {
  const std::string self = ID();
  const int64_t now = nowMs();
  const int64_t ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count();
  std::vector<ItemKey> keys;
  store_->Each([&](const JobRec& r) {
    if (ageMs > 0 && now - r.job.created > ageMs) return;
    auto it = r.states.find(self);
    if (it == r.states.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) keys.push_back(ItemKey{r.job.id, self, static_cast<int64_t>(i)});
  });
  for (const auto& k : keys) markDirty(k);
}

void Node::syncLoop() {
  auto lastHousekeeping = Clock::now();
  while (ctx_.sleep(kSyncTick)) {
    if (Clock::now() - lastHousekeeping > 60s) {
      lastHousekeeping = Clock::now();
      cleanDirty();
      rebroadcast(20min);
    }
    for (const auto& peer : dirty_.pending())
      if (peers_->Online(peer)) pushTo(peer);
  }
}

void Node::pushTo(const std::string& peer) {
  auto batch = dirty_.batch(peer, kSyncBatch);
  OJson body = OJson::array();
  for (const auto& [key, gen] : batch) {
    if (auto item = store_->GetItem(key.Job, key.Node, key.Idx))
      body.push_back(toOJson(eventMsg{key.Job, key.Node, key.Idx, *item}));
  }
  if (!body.empty()) {
    try {
      client().peerCall(ctx_, peer, "POST", "/api/v1/events", CallBody(body), 5s);
    } catch (const std::exception&) {
      return;  // everything stays queued for the next tick
    }
  }
  dirty_.ack(peer, batch);
}

}  // namespace cuebolt::node
