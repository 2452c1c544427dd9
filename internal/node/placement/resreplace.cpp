// The Resolume manager's operations on one clip that change or read it right now:
// clearing a cell, reading whether it is on air, replacing its file with retries.
#include <fmt/format.h>

#include "base/text.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/placement/resmgr.h"
#include "resolume/clip.h"
#include "resolume/errors.h"
#include "resolume/replace.h"
#include "resolume/scan.h"

namespace cuebolt::node {

void ResMgr::Clear(const Context& ctx, int layer, int clip, const std::string& expect) {
  c_.Clear(ctx, layer, clip, expect);
  {
    std::unique_lock g(mu_);
    std::erase_if(slots_, [&](const match::Slot& s) { return s.Layer == layer && s.Clip == clip; });
    rebuildLocked();
    deck_.Update(layer, clip, "", "", "", "");
  }
  refreshSoon(layer, clip, timing.refreshCleared);
}

ClipNow ResMgr::ClipState(const Context& ctx, int layer, int clip) {
  for (int attempt = 1;; ++attempt) {
    gate(ctx);
    try {
      Json j = c_.ReadClip(ctx, layer, clip);
      ClipNow out;
      out.live = resolume::IsLive(resolume::ClipConnected(j));
      out.path = resolume::ClipPath(j);
      return out;
    } catch (...) {
      auto err = std::current_exception();
      if (!resolume::Transient(err) || ctx.done() || attempt >= 3) throw;
    }
    if (!nap(ctx, timing.clipStateBackoff * attempt)) throw ctx.err();
  }
}

resolume::ReplaceResult ResMgr::Replace(const Context& ctx, int layer, int clip, const std::string& newPath,
                                        const std::string& expectOld, const std::string& name,
                                        const std::string& stamp) {
  Config cfg = d_.cfg.Get();
  if (cfg.agentless && c_.Map().Remote.empty()) {
    std::string found = detectRemoteDir ? detectRemoteDir(ctx) : std::string();
    if (found.empty()) {
      return {std::nullopt, std::make_exception_ptr(Error(fmt::format(
                                "chưa biết thư mục chia sẻ nằm ở đâu trên máy {0} — mở Cuebolt › Máy › {0} và "
                                "nhập đường dẫn của thư mục đó trên máy {0}",
                                cfg.nodeName)))};
    }
  }
  resolume::ReplaceOptions opt;
  opt.RestoreSettings = cfg.restoreSettings;
  opt.KeepSelection = cfg.keepSelection;
  opt.KeepClipName = cfg.keepClipName;
  opt.Name = name;
  opt.Stamp = stamp;
  opt.LocateClip = [this](int64_t id) {
    auto at = Locate(id);
    return at ? std::make_tuple(at->first, at->second, true) : std::make_tuple(0, 0, false);
  };
  opt.LogFunc = [this](const std::string& line) { d_.log.add(LogLevel::Warn, line); };
  opt.AllowSource = false;

  resolume::ReplaceResult res;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    res = c_.Replace(ctx, layer, clip, newPath, expectOld, opt);
    if (!res.err || ctx.done()) break;
    // Later attempts restore the settings of the clip as it was before the first.
    if (!opt.Prev && res.report && !res.report->Old.is_null()) opt.Prev = res.report->Old;
    if (!resolume::Transient(res.err) && !errorIs(res.err, resolume::ErrNotTaken)) break;
    if (attempt == 3) break;
    d_.log.Warnf("L{} C{}: Resolume lỗi tạm thời ({}) — thử lại", layer, clip, errorText(res.err));
    if (!nap(ctx, timing.replaceBackoff * attempt)) {
      res.err = std::make_exception_ptr(ctx.err());
      return res;
    }
  }
  if (!res.err) {
    NoteReplaced(layer, clip, c_.Canon(newPath), res.report ? res.report->NewName : std::string());
    return res;
  }
  if (cfg.agentless && errorIs(res.err, resolume::ErrCannotOpen)) {
    Error hint(resolume::ErrCannotOpen,
               fmt::format("{} (nếu file không lỗi: kiểm tra đường dẫn thư mục chia sẻ trên máy {} — đang dùng {})",
                           errorText(res.err), cfg.nodeName, quote(c_.Map().Remote)));
    hint.withCause(res.err);
    res.err = std::make_exception_ptr(hint);
  }
  return res;
}

}  // namespace cuebolt::node
