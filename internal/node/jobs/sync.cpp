// Item-state sync between nodes: each change of an own item is queued for the job's
// origin and its other targets; states pushed by a peer are merged by sequence number.
#include "node/jobs/sync.h"

#include <optional>

#include "node/common/supervisor.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

void Jobs::markDirty(const ItemKey& key) {
  const std::string self = ownId();
  std::vector<std::string> peers;
  auto add = [&](const std::string& id) {
    if (!id.empty() && id != self) peers.push_back(id);
  };
  // Only the job's nodes are read: a copy of the whole job (thousands of files) for
  // every state change made a job's waiting items cost the square of its size.
  if (!s_.store.read(key.job, [&](const JobRec& r) {
        add(r.job.origin.id);
        for (const auto& t : r.job.targets) add(t.id);
      }))
    return;
  if (!peers.empty()) dirty_.mark(peers, key);
}

void Jobs::receiveEvents(const std::string& from, const std::vector<EventMsg>& events) {
  const std::string self = ownId();
  for (const auto& e : events) {
    // A node's own items change only on that node, and a peer speaks only for itself.
    if (e.node.empty() || e.node == self || e.node != from) continue;
    if (s_.store.merge(e.job, e.node, e.idx, e.item)) s_.hub.item(e.job, e.node, static_cast<int>(e.idx));
  }
}

void Jobs::cleanDirty() {
  for (const auto& [peer, key] : dirty_.all())
    if (!s_.store.has(key.job)) dirty_.drop(peer, key);
}

void Jobs::rebroadcast(Duration maxAge) {
  const std::string self = ownId();
  const int64_t now = nowMs();
  const int64_t ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count();
  std::vector<ItemKey> keys;
  s_.store.each([&](const JobRec& r) {
    if (ageMs > 0 && now - r.job.created > ageMs) return;
    auto it = r.states.find(self);
    if (it == r.states.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) keys.push_back(ItemKey{r.job.id, self, static_cast<int64_t>(i)});
  });
  for (const auto& k : keys) markDirty(k);
}

void Jobs::findOrigin(const NodeRef& origin) {
  if (!s_.probeNode || origin.id.empty() || origin.id == ownId() || s_.peers.online(origin.id)) return;
  if (originSearch_.begin(origin.id, Clock::now())) searchOrigin(origin);
}

void Jobs::searchOrigin(const NodeRef& origin) {
  s_.tasks.goGuarded("origin", [this, origin] { s_.probeNode(ctx(), origin.id, origin.port, origin.addrs); });
}

void Jobs::syncLoop() {
  auto lastHousekeeping = Clock::now();
  while (ctx().sleep(kSyncTick)) {
    if (Clock::now() - lastHousekeeping > 60s) {
      lastHousekeeping = Clock::now();
      cleanDirty();
      rebroadcast(20min);
    }
    for (const auto& peer : dirty_.pending()) {
      if (s_.peers.online(peer)) {
        pushTo(peer);
        continue;
      }
      // States wait for an origin this node cannot see: after a restart, or once its
      // pings went unanswered, this node looks for it where its jobs say it answers.
      if (!s_.probeNode || !originSearch_.begin(peer, Clock::now())) continue;
      std::optional<NodeRef> origin;
      s_.store.each([&](const JobRec& r) {
        if (!origin && r.job.origin.id == peer) origin = r.job.origin;
      });
      if (origin) searchOrigin(*origin);
    }
  }
}

void Jobs::pushTo(const std::string& peer) {
  auto batch = dirty_.batch(peer, kSyncBatch);
  OJson body = OJson::array();
  for (const auto& [key, gen] : batch) {
    if (auto item = s_.store.getItem(key.job, key.node, key.idx))
      body.push_back(toOJson(EventMsg{key.job, key.node, key.idx, *item}));
  }
  if (!body.empty()) {
    try {
      s_.client.peerCall(ctx(), peer, "POST", "/api/v1/events", CallBody(body), 5s);
    } catch (const std::exception&) {
      return;  // everything stays queued for the next tick
    }
  }
  dirty_.ack(peer, batch);
}

}  // namespace cuebolt::node
