// Settling what a replacement asked of Resolume when its answer never came: the
// request was cut short (a cancel, a time-out, a failed step after the open), or the
// node stopped or died with it under way. The work record holds the intent (cell,
// old file, new file), written before the request went out; the cell as Resolume
// has it now tells whether the change happened. Only the new file in the cell means
// it did: the change then joins the undo record, so an undo can take it back.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/text.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/placement/setters.h"
#include "resolume/errors.h"

namespace cuebolt::node {

Placer::Settled Placer::settleIntent(const Context& ctx, const std::string& job, int64_t idx, bool shown,
                                     AppliedSlot* was) {
  const Work w = d_.items.work(job, idx);
  if (!w.intent) return Settled::None;
  const AppliedSlot e = *w.intent;
  if (was) *was = e;
  const int layer = static_cast<int>(e.layer), clip = static_cast<int>(e.clip);
  const std::string label = match::Slot{.layer = layer, .clip = clip}.pos();

  auto waitBack = [&] {
    if (shown) return waitResolume(ctx, job, idx);
    try {
      d_.res.waitOnline(ctx);
    } catch (...) {
      if (ctx.done()) return false;
      throw;
    }
    return ctx.sleep(timing.afterOnline);
  };
  ClipNow now;
  for (;;) {
    if (!d_.res.online() && !waitBack()) return Settled::Stopped;
    std::exception_ptr err;
    try {
      now = d_.res.clipState(ctx, layer, clip);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.done()) return Settled::Stopped;
    if (!err) break;
    if (d_.res.online() && !resolume::transient(err)) {
      d_.log.warnf("{}: không đọc được ô để biết Resolume đã thay chưa: {}", label, errorText(err));
      return Settled::Unknown;
    }
    if (!waitBack()) return Settled::Stopped;
  }

  const bool stood = !now.path.empty() && d_.res.samePath(now.path, e.newPath);
  d_.items.workDurably(job, idx, [&](Work& cur) {
    if (!cur.intent || cur.intent->layer != e.layer || cur.intent->clip != e.clip) return;
    if (stood) cur.applied.push_back(*cur.intent);
    cur.intent.reset();
  });
  if (stood) d_.log.infof("đã thay {} → {} (đọc lại từ Resolume)", label, match::baseName(e.newPath));
  return stood ? Settled::Stood : Settled::Dropped;
}

void Placer::settleStopped(const Context& ctx, const std::string& job, int64_t idx) {
  const Work w = d_.items.work(job, idx);
  if (!w.intent) return;
  const std::string label =
      match::Slot{.layer = static_cast<int>(w.intent->layer), .clip = static_cast<int>(w.intent->clip)}.pos();
  // The item keeps its phase and the words its stopper gave it; what is added here
  // follows them.
  const std::string waiting = " — chờ Resolume để biết " + label + " đã thay chưa";
  if (!d_.res.online()) d_.items.setSelf(job, idx, [&](Item& it) { it.msg += waiting; });
  AppliedSlot e;
  const Settled s = settleIntent(ctx, job, idx, false, &e);
  if (s == Settled::Stopped) return;
  d_.items.setSelf(job, idx, [&](Item& it) {
    if (it.msg.ends_with(waiting)) it.msg.erase(it.msg.size() - waiting.size());
    if (s != Settled::Stood) return;
    it.msg += " — nhưng Resolume đã kịp thay " + label + ": bấm Hoàn tác để trả file cũ";
    if (std::none_of(it.old.begin(), it.old.end(), [&](const SlotFile& f) { return f.pos == label; }))
      it.old.push_back(SlotFile{.pos = label, .path = e.oldPath, .name = e.oldName, .empty = e.wasEmpty});
    if (std::find(it.slots.begin(), it.slots.end(), label) == it.slots.end()) it.slots.push_back(label);
    it.newPath = e.newPath;
  });
}

}  // namespace cuebolt::node
