/*
 * Gathers change marks under one lock and turns them into JSON texts for the subscribed queues.
 * The marking methods add to sets or raise flags, so repeats before a flush merge into one. `run`
 * paces `flush`, which takes the marks in one locked step, reads the source unlocked, then locks
 * again to push the same shared texts to each queue.
 */
#include "node/hub/hub.h"

#include <vector>

#include "base/json.h"
#include "base/locks.h"

namespace cuebolt::node {

void Hub::item(const std::string& job, const std::string& node, int idx) {
  {
    MutexLock g(mu_);
    items_.emplace(job, node, idx);
  }
  poke();
}

void Hub::job(const std::string& id) {
  {
    MutexLock g(mu_);
    jobs_.insert(id);
  }
  poke();
}

void Hub::peers() {
  {
    MutexLock g(mu_);
    peers_ = true;
  }
  poke();
}

void Hub::status() {
  {
    MutexLock g(mu_);
    stat_ = true;
  }
  poke();
}

void Hub::statusQuiet() {
  MutexLock g(mu_);
  stat_ = true;
}

void Hub::logs() {
  MutexLock g(mu_);
  logs_ = true;
}

std::shared_ptr<Hub::Queue> Hub::subscribe(std::function<void()> wake) {
  auto q = std::make_shared<Queue>(kQueueSize);
  MutexLock g(mu_);
  subs_.emplace(q, std::move(wake));
  return q;
}

void Hub::unsubscribe(const std::shared_ptr<Queue>& q) {
  MutexLock g(mu_);
  // `erase` finds nothing when a flush has already dropped and closed this queue, so it is closed
  // here only while still subscribed.
  if (subs_.erase(q)) q->close();
}

void Hub::run(const Context& ctx) {
  auto nextFlush = Clock::now() + 250ms;
  auto nextForce = Clock::now() + 2s;
  for (;;) {
    auto wake = std::min(nextFlush, nextForce);
    // A kick only wakes the wait; marks leave with the next 250 ms flush.
    kick_.popFor(ctx, wake - Clock::now());
    if (ctx.done()) return;
    auto now = Clock::now();
    if (now >= nextForce) {
      nextForce = now + 2s;
      {
        MutexLock g(mu_);
        // The periodic refresh goes out even when nobody marked these two. The flush below clears
        // them, so a 250 ms flush due in the same turn repeats them only if they are marked anew.
        peers_ = stat_ = true;
      }
      flush();
    }
    if (now >= nextFlush) {
      nextFlush = now + 250ms;
      flush();
    }
  }
}

void Hub::flush() {
  std::set<std::tuple<std::string, std::string, int>> items;
  std::set<std::string> jobs;
  bool peers, stat, logs;
  {
    MutexLock g(mu_);
    // Swapping empties the shared sets, so a mark made while the source is being read stays for
    // the next flush.
    items.swap(items_);
    jobs.swap(jobs_);
    peers = std::exchange(peers_, false);
    stat = std::exchange(stat_, false);
    logs = std::exchange(logs_, false);
    if (subs_.empty()) return;  // nobody listens: marks are dropped
  }

  std::vector<Msg> msgs;
  auto add = [&](std::string text) { msgs.push_back(std::make_shared<const std::string>(std::move(text))); };
  std::string self = src_.ownId();
  for (auto& id : jobs)
    if (auto v = src_.jobView(id, self)) add("{\"job\":" + dumpJSON(*v) + ",\"t\":\"job\"}");
  std::string list;
  for (auto& [job, node, idx] : items) {
    // With job A marked and items (A, n, 0) and (B, n, 0), only B's item can enter the list.
    if (jobs.count(job)) continue;  // travels whole in its job message
    auto it = src_.item(job, node, idx);
    if (!it) continue;
    OJson m;
    m["job"] = job;
    m["node"] = node;
    m["idx"] = idx;
    m["item"] = std::move(*it);
    if (!list.empty()) list += ",";
    list += dumpJSON(m);
  }
  if (!list.empty()) add("{\"items\":[" + list + "],\"t\":\"items\"}");
  if (peers) {
    OJson manual = src_.manualViews(), views = src_.peerViews();
    if (manual.is_null()) manual = OJson::array();
    if (views.is_null()) views = OJson::array();
    add("{\"manual\":" + dumpJSON(manual) + ",\"peers\":" + dumpJSON(views) + ",\"t\":\"peers\"}");
  }
  if (stat) add("{\"status\":" + dumpJSON(src_.selfStatus()) + ",\"t\":\"status\"}");
  if (logs) add("{\"t\":\"logs\"}");
  if (msgs.empty()) return;

  std::vector<std::function<void()>> wakes;
  {
    MutexLock g(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      auto& [q, wake] = *it;
      // Copied before the pushes because a full queue's entry, callback included, is erased below,
      // and its reader must still be woken.
      if (wake) wakes.push_back(wake);
      bool full = false;
      for (auto& m : msgs)
        if (!q->tryPush(m)) {
          full = true;
          break;
        }
      if (full) {
        q->close();
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Readers are called out to only once the hub's lock is free.
  for (auto& wake : wakes) wake();
}

}  // namespace cuebolt::node
