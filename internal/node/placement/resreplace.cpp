// The Resolume manager's operations on one clip that change or read it right now:
// clearing a cell, reading whether it is on air, replacing its file with retries.
#include <fmt/format.h>

#include "base/locks.h"
#include "base/text.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/placement/resmgr.h"
#include "resolume/clip.h"
#include "resolume/errors.h"
#include "resolume/replace.h"
#include "resolume/scan.h"

namespace cuebolt::node {

// Resolume is asked first, so if c_.clear throws, the slots, the index and the deck stay as they
// were.
void ResMgr::clear(const Context& ctx, int layer, int clip, const std::string& expect) {
  c_.clear(ctx, layer, clip, expect);
  {
    // The slot list and the deck change under one hold of mu_, which is taken before the deck's
    // own lock as the lock order requires.
    WriterLock g(mu_);
    std::erase_if(slots_, [&](const match::Slot& s) { return s.layer == layer && s.clip == clip; });
    rebuildLocked(layer, clip);
    deck_.update(layer, clip, "", "", "", "");
  }
  refreshSoon(layer, clip, timing.refreshCleared);
}

ClipNow ResMgr::clipState(const Context& ctx, int layer, int clip) {
  // Makes up to three attempts, each booking its own start through gate(). With the default
  // backoff the waits between them are 300 ms and then 600 ms.
  for (int attempt = 1;; ++attempt) {
    gate(ctx);
    try {
      Json j = c_.readClip(ctx, layer, clip);
      ClipNow out;
      out.live = resolume::isLive(resolume::clipConnected(j));
      out.path = resolume::clipPath(j);
      return out;
    } catch (...) {
      auto err = std::current_exception();
      // A lasting error, an ended context or the third failure goes to the caller unchanged.
      if (!resolume::transient(err) || ctx.done() || attempt >= 3) throw;
    }
    if (!nap(ctx, timing.clipStateBackoff * attempt)) throw ctx.err();
  }
}

resolume::ReplaceResult ResMgr::replace(const Context& ctx, int layer, int clip, const std::string& newPath,
                                        const std::string& expectOld, const std::string& name,
                                        const std::string& stamp,
                                        const std::function<void(const resolume::ReplaceReport&)>& beforeChange) {
  // Covers the whole call, backoff waits included, so cell refreshes in gateAfterReplacements stay
  // held back between attempts too.
  Busy busy(*this);
  Config cfg = d_.cfg.get();
  // Without a known share root an agentless node gives up here, before any replacement request,
  // and the result carries an error but no report.
  if (cfg.agentless && c_.map().remote.empty()) {
    std::string found = detectRemoteDir(ctx);
    if (found.empty()) {
      return {std::nullopt, std::make_exception_ptr(Error(fmt::format(
                                "chưa biết thư mục chia sẻ nằm ở đâu trên máy {0} — mở Cuebolt › Máy › {0} và "
                                "nhập đường dẫn của thư mục đó trên máy {0}",
                                cfg.nodeName)))};
    }
  }
  resolume::ReplaceOptions opt;
  opt.restoreSettings = cfg.restoreSettings;
  opt.keepSelection = cfg.keepSelection;
  opt.keepClipName = cfg.keepClipName;
  opt.name = name;
  opt.stamp = stamp;
  // The last member of the tuple tells whether the id was found; for an unknown id the zeros are
  // not a cell.
  opt.locateClip = [this](int64_t id) {
    auto at = locate(id);
    return at ? std::make_tuple(at->first, at->second, true) : std::make_tuple(0, 0, false);
  };
  opt.logFunc = [this](const std::string& line) { d_.log.add(LogLevel::Warn, line); };
  opt.allowSource = false;
  opt.beforeChange = beforeChange;

  resolume::ReplaceResult res;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    res = c_.replace(ctx, layer, clip, newPath, expectOld, opt);
    if (!res.err || ctx.done()) break;
    // Later attempts restore the settings of the clip as it was before the first.
    if (!opt.prev && res.report && !res.report->old.is_null()) opt.prev = res.report->old;
    // ErrNotTaken is retried like a transient error; any other error ends the loop at once.
    if (!resolume::transient(res.err) && !errorIs(res.err, resolume::ErrNotTaken)) break;
    // Leaves before the warning, which announces another try.
    if (attempt == 3) break;
    d_.log.warnf("L{} C{}: Resolume lỗi tạm thời ({}) — thử lại", layer, clip, errorText(res.err));
    // Waits 500 ms, then 1000 ms by default. If the wait is cut short, the context's error
    // replaces the attempt's, while its report stays in the result.
    if (!nap(ctx, timing.replaceBackoff * attempt)) {
      res.err = std::make_exception_ptr(ctx.err());
      return res;
    }
  }
  if (!res.err) {
    noteReplaced(layer, clip, c_.canon(newPath), res.report ? res.report->newName : std::string());
    return res;
  }
  if (cfg.agentless && errorIs(res.err, resolume::ErrCannotOpen)) {
    // The new error keeps the ErrCannotOpen id, so callers can still test for it, and carries the
    // original as its cause.
    Error hint(resolume::ErrCannotOpen,
               fmt::format("{} (nếu file không lỗi: kiểm tra đường dẫn thư mục chia sẻ trên máy {} — đang dùng {})",
                           errorText(res.err), cfg.nodeName, quote(c_.map().remote)));
    hint.withCause(res.err);
    res.err = std::make_exception_ptr(hint);
  }
  return res;
}

}  // namespace cuebolt::node
