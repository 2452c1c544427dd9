// Putting a received file into its clip cells, one cell after the other, and the
// waits that the replacement and the undo share: the machine lock, a live cell,
// Resolume gone.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/placement/setters.h"
#include "node/shares/shares.h"
#include "resolume/errors.h"

namespace cuebolt::node {
namespace {

// Budgets of one call: Resolume errors that may pass, fresh resolutions after a
// cell turned out to hold something else, and Resolume waits while reading a cell.
constexpr int kTransientBudget = 30;
constexpr int kReresolveBudget = 6;
constexpr int kReadWaits = 60;

// Appends " · " + what to msg and drops a separator left at the front.
void appendPart(std::string& msg, const std::string& head, const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  msg += " · " + head + join(labels, ", ");
  if (msg.starts_with(" · ")) msg.erase(0, std::string_view(" · ").size());
}

// Each non-empty text once, first kept, "; "-joined.
std::string distinctJoined(const std::vector<std::string>& texts) {
  std::vector<std::string> seen;
  for (const auto& t : texts)
    if (!t.empty() && std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
  return join(seen, "; ");
}

}  // namespace

bool Placer::pollWait(const Context& ctx, Duration d) const {
  Mutex mu;
  std::condition_variable cv;  // never signalled: only the period or ctx ends the wait
  UniqueLock lk(mu);
  timing.pollClock->waitFor(ctx, lk.native(), cv, d, [] { return false; });
  return !ctx.done();
}

bool Placer::waitUnlocked(const Context& ctx, const std::string& job, int64_t idx) {
  for (bool first = true;; first = false) {
    if (!d_.cfg.get().locked) return !ctx.done();
    if (first) plainPhase(d_.items, job, idx, phases::kLocked, "máy này đang khoá thay file — sẽ thay khi mở khoá");
    if (!pollWait(ctx, timing.lockPoll)) return false;
  }
}

bool Placer::waitResolume(const Context& ctx, const std::string& job, int64_t idx) {
  plainPhase(d_.items, job, idx, phases::kNoResolume, "Resolume không phản hồi — chờ kết nối lại rồi làm tiếp");
  try {
    d_.res.probe(ctx);
    d_.res.waitOnline(ctx);
  } catch (...) {
    if (ctx.done()) return false;
    throw;
  }
  return ctx.sleep(timing.afterOnline);
}

std::pair<bool, bool> Placer::waitNotLive(const Context& ctx, const std::string& job, int64_t idx,
                                          const std::string& newPath, bool force, const match::Slot& cell,
                                          const std::string& policy) {
  const std::string label = cell.pos();
  int waits = kReadWaits;
  for (;;) {
    ClipNow now;
    std::exception_ptr err;
    try {
      now = d_.res.clipState(ctx, cell.layer, cell.clip);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.done()) return {false, false};
    if (err) {
      if ((d_.res.online() && !resolume::transient(err)) || waits <= 0) {
        plainPhase(d_.items, job, idx, phases::kError, fmt::format("{}: đọc clip lỗi: {}", label, errorText(err)));
        return {false, false};
      }
      if (!waitResolume(ctx, job, idx)) return {false, false};
      --waits;
      continue;
    }
    if ((!now.path.empty() && d_.res.samePath(now.path, newPath)) || !now.live || force) return {true, false};
    if (policy == "now") return {true, false};
    if (policy == "skip") return {true, true};
    // Written before every wait, so each one raises the item's sequence number and
    // reaches the other machines.
    phaseMsg(d_.items, job, idx, phases::kWaitLive, label + " đang phát trên màn hình — sẽ thay ngay khi clip tắt");
    if (!pollWait(ctx, timing.livePoll)) return {false, false};
  }
}

void Placer::applyItem(const Context& ctx, const std::string& job, int64_t idx, const std::string& path, bool force,
                       const match::Result& r) {
  const std::string policy = d_.cfg.get().livePolicy;  // a change takes effect at the next apply
  std::string stamp;
  if (auto j = d_.items.jobCopy(job)) stamp = j->stamp;

  std::vector<match::Slot> cells = dedupeSlots(r.slots());
  if (cells.empty()) {
    plainPhase(d_.items, job, idx, phases::kSkip, "không có ô clip nào để thay");
    return;
  }
  int transientLeft = kTransientBudget;
  int reresolveLeft = kReresolveBudget;
  std::vector<std::string> replaced, liveSkipped, lockedSkipped, warnings;
  std::vector<SlotFile> olds;

  // Ends the call in "error" (unless it was stopped); undo entries already saved stay.
  auto fail = [&](const std::string& label, const std::exception_ptr& err) {
    if (ctx.done()) return;
    const std::string msg = errorIs(err, resolume::ErrClipChanged)
                                ? label + ": clip trong ô đã đổi — kiểm tra deck rồi bấm Thử lại"
                                : fmt::format("{}: {}", label, errorText(err));
    d_.items.setSelf(job, idx, [&](Item& it) {
      it.phase = phases::kError;
      it.msg = msg;
      it.slots = replaced;
    });
    d_.log.errorf("thay {} lỗi: {}", label, errorText(err));
  };

  size_t i = 0;
  while (i < cells.size()) {
    const match::Slot cell = cells[i];
    const std::string label = cell.pos();
    if (!waitUnlocked(ctx, job, idx)) return;
    if (d_.cfg.get().slotLocked(cell.layer, cell.clip)) {
      lockedSkipped.push_back(label);
      ++i;
      continue;
    }
    auto [proceed, skipped] = waitNotLive(ctx, job, idx, path, force, cell, policy);
    if (!proceed) return;
    if (skipped) {
      liveSkipped.push_back(label);
      ++i;
      continue;
    }
    phaseMsg(d_.items, job, idx, phases::kApplying, fmt::format("đang thay {} ({}/{})", label, i + 1, cells.size()));

    resolume::ReplaceResult res;
    bool lockedMeanwhile = false;
    {
      MutexLock g(d_.applyMu);
      const Config cfg = d_.cfg.get();
      if (cfg.locked || cfg.slotLocked(cell.layer, cell.clip)) {
        lockedMeanwhile = true;
      } else {
        // Before anything that may change the cell goes out, the work record says
        // what is about to happen: whatever becomes of the request, the cell's old
        // file stays known.
        auto intend = [&](const resolume::ReplaceReport& rep) {
          if (!rep.oldPath.empty() && d_.res.samePath(rep.oldPath, path)) return;
          if (rep.oldPath.empty() && !rep.wasEmpty) return;
          AppliedSlot e{.layer = cell.layer,
                        .clip = cell.clip,
                        .oldPath = rep.oldPath,
                        .newPath = path,
                        .oldName = rep.oldName,
                        .wasEmpty = rep.wasEmpty};
          d_.items.workDurably(job, idx, [&](Work& w) { w.intent = e; });
        };
        try {
          res = d_.res.replace(ctx, cell.layer, cell.clip, path, cell.path, "", stamp, intend);
        } catch (...) {
          res.err = std::current_exception();
        }
      }
    }
    if (lockedMeanwhile) continue;  // the same cell again, through the lock waits

    if (res.err && !ctx.done()) {
      // The request may have got the file in before it failed: the cell says.
      AppliedSlot was;
      const Settled s = settleIntent(ctx, job, idx, true, &was);
      if (s == Settled::Stopped) return;
      if (s == Settled::Stood) {
        replaced.push_back(label);
        d_.log.infof("đã thay {} → {}", label, match::baseName(path));
        ctx.sleep(timing.afterCell);
        ++i;
        continue;
      }
    }
    if (res.err) {
      if (resolume::transient(res.err) && !ctx.done() && transientLeft > 0) {
        if (!waitResolume(ctx, job, idx)) return;
        --transientLeft;
        continue;
      }
      if (errorIs(res.err, resolume::ErrClipChanged) && reresolveLeft > 0) {
        // The cell holds something else than the resolution saw: resolve again
        // against what Resolume has now, and start over with the new cells.
        const std::string old = res.report ? res.report->oldPath : std::string();
        std::optional<match::Result> again;
        auto resolveAgain = [&]() -> std::optional<match::Result> {
          try {
            auto j = d_.items.jobCopy(job);
            if (!j || idx < 0 || idx >= static_cast<int64_t>(j->files.size())) return std::nullopt;
            return resolveSpec(ctx, j->files[idx], d_.items.work(job, idx));
          } catch (...) {
            return std::nullopt;
          }
        };
        again = resolveAgain();
        if (!again || !slotHas(again->slots(), cell.layer, cell.clip, old)) {
          d_.log.warnf("{} đã đổi nội dung — quét lại deck", label);
          bool rescanned = false;
          try {
            d_.res.rescan(ctx, Duration::zero());
            rescanned = true;
          } catch (...) {
          }
          if (rescanned) again = resolveAgain();
        }
        --reresolveLeft;
        if (again && (again->kind == "match" || again->kind == "rule")) {
          cells = dedupeSlots(again->slots());
          replaced.clear();
          liveSkipped.clear();
          lockedSkipped.clear();
          olds.clear();
          warnings.clear();
          i = 0;
          continue;
        }
      }
      fail(label, res.err);
      return;
    }

    if (res.report) {
      const auto& rep = *res.report;
      std::optional<AppliedSlot> entry;
      if ((!rep.oldPath.empty() || rep.wasEmpty) && !d_.res.samePath(rep.oldPath, path))
        entry = AppliedSlot{.layer = cell.layer,
                            .clip = cell.clip,
                            .oldPath = rep.oldPath,
                            .newPath = path,
                            .oldName = rep.oldName,
                            .wasEmpty = rep.wasEmpty};
      // Saved at once, in the line that settles the intent: a replacement made in
      // Resolume is never lost from the undo record.
      d_.items.workDurably(job, idx, [&](Work& w) {
        if (entry) w.applied.push_back(*entry);
        w.intent.reset();
      });
      warnings.insert(warnings.end(), rep.warnings.begin(), rep.warnings.end());
      if (rep.restored > 0) d_.log.infof("{}: khôi phục {} thông số clip", label, rep.restored);
    }
    replaced.push_back(label);
    d_.log.infof("đã thay {} → {}", label, match::baseName(path));
    ctx.sleep(timing.afterCell);
    ++i;
  }

  std::string msg = replaced.empty() && liveSkipped.empty() && lockedSkipped.empty() ? "không thay ô nào" : "";
  appendPart(msg, "bỏ qua vì đang phát: ", liveSkipped);
  appendPart(msg, "ô đang khoá: ", lockedSkipped);
  const std::string warn = distinctJoined(warnings);
  const bool done = !replaced.empty();
  // What the cells held before, as the undo record has it: cells an earlier run of
  // this item changed, or whose change was only learnt by reading the cell back,
  // are the item's too.
  for (const auto& a : d_.items.work(job, idx).applied) {
    const std::string pos = match::Slot{.layer = static_cast<int>(a.layer), .clip = static_cast<int>(a.clip)}.pos();
    if (std::none_of(olds.begin(), olds.end(), [&](const SlotFile& f) { return f.pos == pos; }))
      olds.push_back(SlotFile{.pos = pos, .path = a.oldPath, .name = a.oldName, .empty = a.wasEmpty});
  }
  // An agentless machine's node writes and reads its share through the mount here;
  // the item shows its paths as the operator typed the share.
  std::string newShown = path;
  if (const Config c = d_.cfg.get(); c.agentless) {
    std::vector<std::string> shares;
    if (auto j = d_.items.jobCopy(job))
      if (auto r = j->routes.find(c.nodeId); r != j->routes.end() && !r->second.share.empty())
        shares.push_back(r->second.share);
    shares.insert(shares.end(), c.shareLocal.begin(), c.shareLocal.end());
    newShown = asTyped(path, shares);
    for (auto& o : olds) o.path = asTyped(o.path, shares);
  }
  d_.items.setSelf(job, idx, [&](Item& it) {
    it.phase = done ? phases::kDone : phases::kSkip;
    it.msg = msg;
    it.slots = done ? replaced : std::vector<std::string>{};
    it.warn = warn;
    if (done) {
      it.doned = nowMs();
      it.newPath = newShown;
    }
    if (!olds.empty()) it.old = olds;
  });
}

}  // namespace cuebolt::node
