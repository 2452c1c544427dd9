// Taking a replacement back: every cell the apply changed gets its old file again,
// or is emptied again, newest change first.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/locks.h"
#include "base/text.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/placement/setters.h"
#include "resolume/errors.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

constexpr int kUndoTransientBudget = 30;

bool fileGone(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::exists(sys::pathFromUtf8(path), ec);
}

}  // namespace

void Placer::undoItem(const Context& ctx, const std::string& job, int64_t idx, bool force) {
  // A change whose outcome was never learnt is learnt first: it may be the newest
  // one to take back.
  if (settleIntent(ctx, job, idx, true) == Settled::Stopped) return;
  // The end of the undo: the item's state and its emptied undo record reach the
  // disk together, before any page hears of it, so a restart finds neither an
  // undone item with cells to take back nor an item at work without any.
  auto finish = [&](const std::string& msg) {
    d_.items.setSelfAndWork(
        job, idx,
        [](Work& cur) {
          cur.applied.clear();
          cur.undoing = false;
        },
        [&](Item& it) {
          it.phase = phases::kUndone;
          it.msg = msg;
          it.wait = false;
          it.speed = 0;
          it.warn.clear();
        });
  };
  const Work w = d_.items.work(job, idx);
  if (w.applied.empty()) {
    finish("không có gì để hoàn tác");
    return;
  }
  const std::string policy = d_.cfg.get().livePolicy;
  int transientLeft = kUndoTransientBudget;
  // Cells given back their old file, emptied again, and left as they are because
  // they hold another file by now (a newer job's, or the operator's).
  std::vector<std::string> restored, cleared, leftAlone;
  // Stops at a cell; the undo record stays whole, and a later undo finds the cells
  // undone so far already as they were and counts them again.
  auto stop = [&](const std::string& msg) { plainPhase(d_.items, job, idx, phases::kError, msg); };

  for (size_t k = w.applied.size(); k-- > 0;) {
    const AppliedSlot& e = w.applied[k];
    const int layer = static_cast<int>(e.layer), clip = static_cast<int>(e.clip);
    const std::string label = match::Slot{.layer = layer, .clip = clip}.pos();
    for (;;) {  // one entry, again after a passing Resolume failure
      if (!waitUnlocked(ctx, job, idx)) return;
      if (d_.cfg.get().slotLocked(layer, clip)) {
        stop(label + ": ô đang khoá — mở khoá ô rồi bấm Hoàn tác lại");
        return;
      }
      const bool restore = !e.wasEmpty;
      if (restore && pathHere(e.oldPath) && fileGone(e.oldPath)) {
        stop(label + ": file cũ không còn trên máy: " + e.oldPath);
        return;
      }
      // A live cell waits whatever the policy but "now": taking a clip back off the
      // screen by surprise is worse than a late undo.
      for (;;) {
        // Waiting for Resolume shows on the item, as it does for a replacement.
        if (!d_.res.online() && !waitResolume(ctx, job, idx)) return;
        ClipNow now;
        std::exception_ptr err;
        try {
          now = d_.res.clipState(ctx, layer, clip);
        } catch (...) {
          err = std::current_exception();
        }
        if (err) {
          if (ctx.done()) return;
          if (!resolume::transient(err)) {
            stop(label + ": " + errorText(err));
            return;
          }
          if (!waitResolume(ctx, job, idx)) return;
          continue;
        }
        if (!now.live || force || policy == "now") break;
        plainPhase(d_.items, job, idx, phases::kWaitLive, label + " đang phát — chờ clip tắt để hoàn tác");
        if (!pollWait(ctx, timing.livePoll)) return;
      }
      plainPhase(d_.items, job, idx, phases::kUndoing, "đang hoàn tác " + label);
      std::exception_ptr err;
      {
        MutexLock g(d_.applyMu);
        try {
          if (restore) {
            err = d_.res.replace(ctx, layer, clip, e.oldPath, e.newPath, e.oldName, "").err;
          } else {
            d_.res.clear(ctx, layer, clip, e.newPath);
          }
        } catch (...) {
          err = std::current_exception();
        }
      }
      if (err && ctx.done()) return;
      if (err && resolume::transient(err) && transientLeft > 0) {
        if (!waitResolume(ctx, job, idx)) return;
        --transientLeft;
        continue;
      }
      // A cell that holds some other file than the apply put in has nothing left to
      // take back: it counts as undone and is not overwritten, and the item says so.
      if (err && !errorIs(err, resolume::ErrClipChanged)) {
        stop(label + ": hoàn tác lỗi: " + errorText(err));
        return;
      }
      (err ? leftAlone : restore ? restored : cleared).push_back(label);
      break;
    }
  }

  std::vector<std::string> parts;
  if (restored.empty() && cleared.empty()) parts.push_back("không có gì để hoàn tác");
  if (!restored.empty()) parts.push_back("đã trả file cũ về " + join(restored, ", "));
  if (!cleared.empty()) parts.push_back("đã xoá clip vừa thêm, ô trống lại: " + join(cleared, ", "));
  if (!leftAlone.empty()) parts.push_back("để nguyên vì ô đã có file khác: " + join(leftAlone, ", "));
  finish(join(parts, " · "));
  std::vector<std::string> all = restored;
  all.insert(all.end(), cleared.begin(), cleared.end());
  d_.log.infof("hoàn tác {}: {}", job, join(all, ", "));
}

}  // namespace cuebolt::node
