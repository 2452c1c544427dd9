// This node's own items: one task per item (and the undo or settling that runs under
// its key), and the start-up pass that brings them back to life.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "match/index.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/common/phases.h"
#include "node/hub/hub.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/receive/landenv.h"
#include "node/receive/receiver.h"
#include "node/receive/routing.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"

namespace cuebolt::node {
namespace {

// How far the start-up pass raises the sequence numbers of this node's own items.
// States are pushed to peers as they change, but saved only every 2 s: a peer may
// hold a newer state than the one this node finds in jobs.json after a crash, and
// would refuse every later state whose number is not above it. An item changes a
// few times a second at most, so this covers days of failed saves. Peers bound what
// they accept by this step (Store::merge).
// An item the last save did not hold at all (its first changes came within the 2 s
// before the crash) was heard at numbers below one step: it is raised from 0 like
// the others. And the raised numbers are saved before any state goes out, so a
// crash soon after this start raises them again from there, not from the numbers
// of the run before, which this run may already have gone past.
constexpr uint64_t kRestartSeqStep = Store::kRestartSeqStep;

bool hasTarget(const Job& j, const std::string& id) {
  return std::any_of(j.targets.begin(), j.targets.end(), [&](const NodeRef& t) { return t.id == id; });
}

}  // namespace

Receiver::Receiver(Services s)
    : s_(std::move(s)),
      st_(s_.state),
      landingEnv_(std::make_unique<LandingEnv>(s_.cfg, s_.log, s_.tasks.ctx())),
      landing_(std::make_unique<Landing>(*landingEnv_)),
      kicks_(std::make_unique<RouteKicks>()),
      addrWatch_(std::make_unique<AddrWatch>([this](const std::string& a) { return localAddr(a).second; })) {
  s_.res.onOnline([this] { resolumeOnline(); });
}

Receiver::~Receiver() { stop(); }

void Receiver::stop() {
  running_.joinAll();
  addrWatch_->stop();  // after the receives that use it
}

int Receiver::addrWatchThreads() const { return addrWatch_->threadsStarted(); }

std::string Receiver::ownId() const { return s_.cfg.get().nodeId; }

const Context& Receiver::ctx() const { return s_.tasks.ctx(); }

int Receiver::runningCount() const { return static_cast<int>(running_.size()); }

bool Receiver::isRunning(const ItemKey& key) const { return running_.has(key); }

RunningItems::Body Receiver::itemBody(const std::string& job, int64_t idx) {
  return [this, job, idx](const Context& c) {
    TaskWriter writer(c);  // once stopped, this task changes its item no more
    try {
      // A change of a cell left unsettled by a stop or a crash is settled before the
      // item goes on: its resolution and its undo record depend on it.
      if (s_.placer.settleIntent(c, job, idx, true) == Placer::Settled::Stopped) return;
      runItem(c, job, idx);
    } catch (...) {
      // A fault ends only this item: it is logged like any task's and shown on the item.
      auto e = std::current_exception();
      std::string what = errorText(e);
      s_.tasks.logFault("item", what);
      st_.setSelf(job, idx, phase(phases::kError, "lỗi nội bộ: " + what));
    }
  };
}

void Receiver::startItem(const std::string& job, int64_t idx) {
  // A fault while showing the wait is logged; the item still gets its turn.
  running_.start(ItemKey{job, ownId(), idx}, ctx(), itemBody(job, idx),
                 [this, job, idx] { s_.tasks.guard("item", [&] { showTurnWait(job, idx); }); });
}

void Receiver::restartItem(const std::string& job, int64_t idx) {
  const ItemKey key{job, ownId(), idx};
  running_.stop(key, 0s);  // cancelled before the reopening: the old task can no longer use it
  s_.store.reopen(job, key.node, idx);
  // After the old task (an item's, an undo's or a settling), if it is still ending.
  running_.startAfter(key, ctx(), itemBody(job, idx));
}

void Receiver::showTurnWait(const std::string& job, int64_t idx) {
  // The same words its body shows while it waits for a transfer slot; an item whose
  // file is here already keeps what it shows.
  bool fileHere = true, origin = false;
  const std::string self = ownId();
  s_.store.read(job, [&](const JobRec& r) {
    origin = r.job.origin.id == self;
    fileHere = idx >= 0 && static_cast<size_t>(idx) < r.work.size() && r.work[idx] && r.work[idx]->verified;
  });
  if (fileHere) return;
  st_.setSelf(job, idx, phase(phases::kDownloading, origin ? "đang chờ lượt chép" : "đang chờ lượt nhận"));
}

void Receiver::resolumeOnline() {
  const std::string self = ownId();
  std::vector<std::pair<std::string, int64_t>> held;
  s_.store.each([&](const JobRec& r) {
    if (r.job.copy || !hasTarget(r.job, self)) return;
    auto mine = r.states.find(self);
    if (mine == r.states.end()) return;
    for (size_t i = 0; i < mine->second.size() && i < r.job.files.size(); ++i)
      // Only items whose task ended waiting (parked): the waits of a replacement or
      // an undo show the same phase from a task that goes on by itself, and would run
      // once more after it (an undo twice, its result overwritten). What the item
      // shows is for the user and decides nothing here.
      if (mine->second[i].parked == Parked::ForResolume) held.emplace_back(r.job.id, static_cast<int64_t>(i));
  });
  for (const auto& [job, idx] : held) running_.startOrAgain(ItemKey{job, self, idx}, ctx(), itemBody(job, idx));
}

void Receiver::stopItem(const std::string& job, int64_t idx) { running_.stop(ItemKey{job, ownId(), idx}); }

void Receiver::resume() {
  const std::string self = ownId();
  std::vector<std::pair<std::string, int64_t>> todo, undos, settles;
  std::vector<std::string> withOwnItems;
  // What an item whose undo goes on says from the start: its stored state may still
  // be the replacement's "done" (an undo's working phases reach the drive only with
  // the next save), and the undo names the first cell only once it gets there.
  std::map<ItemKey, std::string> undoShown;
  s_.store.each([&](const JobRec& r) {
    auto mine = r.states.find(self);
    const bool target = hasTarget(r.job, self);
    if (target || (mine != r.states.end() && !mine->second.empty())) withOwnItems.push_back(r.job.id);
    if (!target) return;
    for (size_t i = 0; i < r.job.files.size(); ++i) {
      const Work* w = i < r.work.size() && r.work[i] ? &*r.work[i] : nullptr;
      // An undo asked for is taken up again whatever the phase says: the item
      // itself would put the file back.
      if (w && w->undoing) {
        undos.emplace_back(r.job.id, static_cast<int64_t>(i));
        std::string msg = "đang hoàn tác";
        if (!w->applied.empty()) {
          const AppliedSlot& last = w->applied.back();  // taken back first
          msg += " " + match::Slot{.layer = static_cast<int>(last.layer), .clip = static_cast<int>(last.clip)}.pos();
        }
        undoShown.emplace(ItemKey{r.job.id, self, static_cast<int64_t>(i)}, std::move(msg));
        continue;
      }
      std::string ph;
      if (mine != r.states.end() && i < mine->second.size()) ph = mine->second[i].phase;
      if (isFinishedPhase(ph) || isHeldPhase(ph)) {
        // Ended with a change of a cell whose outcome was never learnt.
        if (w && w->intent) settles.emplace_back(r.job.id, static_cast<int64_t>(i));
        continue;
      }
      todo.emplace_back(r.job.id, static_cast<int64_t>(i));
    }
  });
  for (const auto& id : withOwnItems) {
    s_.store.with(id, [&](JobRec& r) {
      auto& mine = r.states[self];
      if (hasTarget(r.job, self) && mine.size() < r.job.files.size()) mine.resize(r.job.files.size());
      for (auto& it : mine) it.seq += kRestartSeqStep;
      for (size_t i = 0; i < mine.size(); ++i) {
        auto shown = undoShown.find(ItemKey{id, self, static_cast<int64_t>(i)});
        if (shown == undoShown.end()) continue;
        Item& it = mine[i];
        it.phase = phases::kUndoing;
        it.msg = shown->second;
        it.wait = false;
        it.speed = 0;
        it.at = nowMs();
      }
    });
  }
  if (!withOwnItems.empty()) {
    try {
      s_.store.save();
    } catch (const std::exception& e) {
      s_.log.warnf("không lưu được lịch sử: {}", errorText(e));
    }
  }
  for (const auto& [job, idx] : todo) startItem(job, idx);
  // An undo the last run did not finish goes on (waiting for live clips: a forced
  // undo is forced again only by the operator).
  for (const auto& [job, idx] : undos) startUndo(job, idx, false);
  for (const auto& [job, idx] : settles) startSettle(job, idx);
  if (!todo.empty() || !undos.empty()) s_.log.infof("tiếp tục {} việc dở dang", todo.size() + undos.size());
}

void Receiver::startUndo(const std::string& jobId, int64_t idx, bool force) {
  stopItem(jobId, idx);
  s_.store.reopen(jobId, ownId(), idx);  // a finished item may show the undo's own phases
  // Marked on disk before it starts: a node stopped in the middle of an undo takes
  // it up again at its next start (resume).
  st_.workDurably(jobId, idx, [](Work& w) { w.undoing = true; });
  // Under the item's key: the item's own task cannot start beside the undo, and a
  // later command's stop cancels the undo like an item task.
  running_.start(ItemKey{jobId, ownId(), idx}, ctx(), [this, jobId, idx, force](const Context& c) {
    TaskWriter writer(c);  // once stopped, the undo changes its item no more
    try {
      s_.placer.undoItem(c, jobId, idx, force);
    } catch (...) {
      std::string what = errorText(std::current_exception());
      s_.tasks.logFault("undo", what);
      st_.setSelf(jobId, idx, phase(phases::kError, "lỗi nội bộ: " + what));
    }
    // Ended, or stopped by a command that now decides what the item does; only the
    // node's own stop leaves the mark for the next start.
    if (!ctx().done()) st_.workDurably(jobId, idx, [](Work& w) { w.undoing = false; });
  });
}

void Receiver::startSettle(const std::string& jobId, int64_t idx) {
  running_.startAfter(ItemKey{jobId, ownId(), idx}, ctx(), [this, jobId, idx](const Context& c) {
    TaskWriter writer(c);
    s_.tasks.guard("settle", [&] { s_.placer.settleStopped(c, jobId, idx); });
  });
}

}  // namespace cuebolt::node
