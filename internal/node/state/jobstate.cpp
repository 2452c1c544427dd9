// Item-state sync between nodes: each change of an own item is queued for the job's
// origin and its other targets; states pushed by a peer are merged by sequence number.
#include "node/state/jobstate.h"

#include <algorithm>
#include <optional>

#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/common/nodetasks.h"
#include "node/hub/hub.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/peers/probes.h"

namespace cuebolt::node {

JobState::JobState(Deps d)
    : d_(d),
      own_(std::make_unique<OwnItems>(
          d_.store, [this] { return ownId(); },
          [this](const ItemKey& key, const Item&) {
            d_.hub.item(key.job, key.node, static_cast<int>(key.idx));
            markDirty(key);
          })) {}

std::string JobState::ownId() const { return d_.cfg.get().nodeId; }

const Context& JobState::ctx() const { return d_.tasks.ctx(); }

JobPtr JobState::jobCopy(const std::string& job) const { return d_.store.jobCopy(job); }

void JobState::setSelf(const std::string& job, int64_t idx, const ItemFn& fn) const { own_->setSelf(job, idx, fn); }

void JobState::setSelfAndWork(const std::string& job, int64_t idx, const WorkFn& work, const ItemFn& fn) const {
  own_->setSelfAndWork(job, idx, work, fn);
}

Work JobState::work(const std::string& job, int64_t idx) const { return own_->work(job, idx); }

void JobState::workDurably(const std::string& job, int64_t idx, const WorkFn& fn) const {
  try {
    d_.store.workDurably(job, idx, fn);
  } catch (const std::exception& e) {
    d_.log.warnf("không lưu được job: {}", errorText(e));
  }
}

bool JobState::targetFinished(const std::string& job, const std::string& target) {
  bool found = false, finished = false;
  d_.store.each([&](const JobRec& r) {
    if (r.job.id != job) return;
    found = true;
    auto it = r.states.find(target);
    if (it == r.states.end() || it->second.empty()) return;
    finished = std::all_of(it->second.begin(), it->second.end(),
                           [](const Item& i) { return !i.ph && i.seq > 0 && isFinishedPhase(i.phase); });
  });
  return !found || finished;
}

void JobState::noteHash(const std::filesystem::path& path, const std::string& hash) { hashes_.note(path, hash); }

std::string JobState::knownHash(const std::filesystem::path& path) const { return hashes_.known(path); }

void JobState::markDirty(const ItemKey& key) {
  const std::string self = ownId();
  std::vector<std::string> peers;
  auto add = [&](const std::string& id) {
    if (!id.empty() && id != self) peers.push_back(id);
  };
  // Only the job's nodes are read: a copy of the whole job (thousands of files) for
  // every state change made a job's waiting items cost the square of its size.
  if (!d_.store.read(key.job, [&](const JobRec& r) {
        add(r.job.origin.id);
        for (const auto& t : r.job.targets) add(t.id);
      }))
    return;
  if (!peers.empty()) dirty_.mark(peers, key);
}

void JobState::receiveEvents(const std::string& from, const std::vector<EventMsg>& events) {
  const std::string self = ownId();
  for (const auto& e : events) {
    // A node's own items change only on that node, and a peer speaks only for itself.
    if (e.node.empty() || e.node == self || e.node != from) continue;
    if (d_.store.merge(e.job, e.node, e.idx, e.item)) d_.hub.item(e.job, e.node, static_cast<int>(e.idx));
  }
}

void JobState::cleanDirty() {
  for (const auto& [peer, key] : dirty_.all())
    if (!d_.store.has(key.job)) dirty_.drop(peer, key);
}

void JobState::rebroadcast(Duration maxAge) {
  const std::string self = ownId();
  const int64_t now = nowMs();
  const int64_t ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count();
  std::vector<ItemKey> keys;
  d_.store.each([&](const JobRec& r) {
    if (ageMs > 0 && now - r.job.created > ageMs) return;
    auto it = r.states.find(self);
    if (it == r.states.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) keys.push_back(ItemKey{r.job.id, self, static_cast<int64_t>(i)});
  });
  for (const auto& k : keys) markDirty(k);
}

void JobState::peerRestarted(const std::string& peer) {
  const std::string self = ownId();
  if (peer.empty() || peer == self) return;
  std::vector<ItemKey> keys;
  d_.store.each([&](const JobRec& r) {
    bool member = r.job.origin.id == peer;
    for (const auto& t : r.job.targets) member = member || t.id == peer;
    auto it = r.states.find(self);
    if (!member || it == r.states.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) keys.push_back(ItemKey{r.job.id, self, static_cast<int64_t>(i)});
  });
  for (const auto& k : keys) dirty_.mark({peer}, k);
}

void JobState::findOrigin(const NodeRef& origin) {
  if (origin.id.empty() || origin.id == ownId() || d_.peers.online(origin.id)) return;
  if (originSearch_.begin(origin.id, Clock::now())) searchOrigin(origin);
}

void JobState::checkPusher(const NodeRef& node, const std::string& ip) {
  if (node.id.empty() || node.id == ownId() || ip.empty() || !d_.peers.targets(node.id).empty()) return;
  if (!pusherCheck_.begin(node.id, Clock::now())) return;
  const int64_t port = node.port > 0 ? node.port : kDefaultPeerPort;
  d_.tasks.goGuarded("pusher", [this, id = node.id, port, ip] { d_.probes.probeNode(ctx(), id, port, {ip}); });
}

void JobState::searchOrigin(const NodeRef& origin) {
  d_.tasks.goGuarded("origin", [this, origin] { d_.probes.probeNode(ctx(), origin.id, origin.port, origin.addrs); });
}

void JobState::syncLoop() {
  auto lastHousekeeping = Clock::now();
  while (ctx().sleep(kSyncTick)) {
    if (Clock::now() - lastHousekeeping > 60s) {
      lastHousekeeping = Clock::now();
      cleanDirty();
      rebroadcast(20min);
    }
    for (const auto& peer : dirty_.pending()) {
      if (d_.peers.online(peer)) {
        pushTo(peer);
        continue;
      }
      // States wait for an origin this node cannot see: after a restart, or once its
      // pings went unanswered, this node looks for it where its jobs say it answers.
      if (!originSearch_.begin(peer, Clock::now())) continue;
      std::optional<NodeRef> origin;
      d_.store.each([&](const JobRec& r) {
        if (!origin && r.job.origin.id == peer) origin = r.job.origin;
      });
      if (origin) searchOrigin(*origin);
    }
  }
}

void JobState::pushTo(const std::string& peer) {
  auto batch = dirty_.batch(peer, kSyncBatch);
  OJson body = OJson::array();
  for (const auto& [key, gen] : batch) {
    // An entry its node never wrote (the list grew past it, or a restart numbered it
    // ahead of time) says nothing, and would hide the origin's placeholder.
    auto item = d_.store.getItem(key.job, key.node, key.idx);
    if (item && !item->phase.empty()) body.push_back(toOJson(EventMsg{key.job, key.node, key.idx, *item}));
  }
  if (!body.empty()) {
    try {
      d_.client.peerCall(ctx(), peer, "POST", "/api/v1/events", CallBody(body), 5s);
    } catch (const std::exception&) {
      return;  // everything stays queued for the next tick
    }
  }
  dirty_.ack(peer, batch);
}

}  // namespace cuebolt::node
