// The body of an item task: everything that happens to one file of a job on this
// node, its receiving node. Copy jobs take their own road (copyjob.cpp); a file of a
// replace job is resolved to clip cells, received (or, on its origin, taken from the
// local source), resolved again with the file in hand, checked against the files it
// replaces, and then held for the operator or put into the cells by the placer.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "match/names.h"
#include "media/probe.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/receive/receiver.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

// Trims one leading and one trailing " · " of a difference text.
std::string trimDot(std::string s) {
  constexpr std::string_view kDot = " · ";
  if (s.starts_with(kDot)) s.erase(0, kDot.size());
  if (s.ends_with(kDot)) s.erase(s.size() - kDot.size());
  return s;
}

bool placeable(const match::Result& r) { return r.kind == "match" || r.kind == "rule"; }

}  // namespace

bool Receiver::earlyExit(const std::string& jobId, int64_t idx, const match::Result& r, const FileSpec& file) {
  if (r.kind == "none") {
    const std::string msg = r.reason + " trong deck máy này";
    st_.setSelf(jobId, idx, [&](Item& it) {
      it.phase = phases::kSkip;
      it.msg = msg;
      it.slots.clear();
      it.cands.clear();
    });
    return true;
  }
  if (!placeable(r)) return false;
  std::string src;
  if (auto job = s_.store.jobCopy(jobId); job && job->origin.id == ownId())
    if (auto s = s_.store.srcPath(jobId, idx)) src = s->path;
  const auto slots = r.slots();
  const auto labels = slotLabels(slots);
  if (sameFile(slots, src, file)) {
    const Work w = st_.work(jobId, idx);
    const bool applied = !w.applied.empty();
    st_.setSelf(jobId, idx, [&](Item& it) {
      it.phase = applied ? phases::kDone : phases::kSame;
      it.msg = applied ? "" : "clip đã đúng file này rồi";
      it.slots = labels;
      // An apply cut short (a stop, a crash) that had got the file in: the item
      // shows what the undo record holds, as the apply would have.
      if (!applied) return;
      it.newPath = w.applied.back().newPath;
      if (!it.doned) it.doned = nowMs();
      std::vector<SlotFile> old;
      for (const auto& a : w.applied) {
        std::string pos = match::Slot{.layer = static_cast<int>(a.layer), .clip = static_cast<int>(a.clip)}.pos();
        if (std::none_of(old.begin(), old.end(), [&](const SlotFile& f) { return f.pos == pos; }))
          old.push_back(SlotFile{.pos = std::move(pos), .path = a.oldPath, .name = a.oldName, .empty = a.wasEmpty});
      }
      it.old = std::move(old);
    });
    return true;
  }
  st_.setSelf(jobId, idx, [&](Item& it) {
    it.slots = labels;
    it.cands.clear();
  });
  return false;
}

void Receiver::runItem(const Context& ctx, const std::string& jobId, int64_t idx) {
  auto job = s_.store.jobCopy(jobId);
  if (!job || idx < 0 || idx >= static_cast<int64_t>(job->files.size())) return;
  if (job->copy) {
    runCopy(ctx, idx, std::move(job));
    return;
  }
  const FileSpec file = job->files[idx];
  const Config cfg = s_.cfg.get();
  Work w = st_.work(jobId, idx);
  const bool origin = job->origin.id == cfg.nodeId;
  Placer& placer = s_.placer;

  std::optional<match::Result> first;  // set when the first resolution worked
  if (cfg.useResolume) {
    st_.setSelf(jobId, idx, phase(phases::kMatching, "đang dò vị trí trong Resolume"));
    try {
      first = placer.resolveSpec(ctx, file, w);
    } catch (...) {
      if (ctx.done()) return;
    }
    if (ctx.done()) return;
    if (first) {
      if (earlyExit(jobId, idx, *first, file)) return;
      // Only a placeable answer is of use below; the candidates of another would
      // keep the index they read alive through the whole download.
      if (!placeable(*first)) first.reset();
    } else {
      st_.setSelf(jobId, idx, phase(phases::kNoResolume, "chưa kết nối Resolume — vẫn nhận file trước"));
    }
  }
  if (auto now = s_.store.jobCopy(jobId)) job = std::move(now);  // routes or flags may have changed

  if (!(w.verified && fileOK(sys::pathFromUtf8(w.localPath), file.size))) {
    std::string beside;
    FileSpec named = file;
    if (first && placeable(*first)) {
      const auto slots = first->slots();
      // Paths Resolume plays arrive in this machine's own form; a node standing in
      // for a machine that runs none reaches only those inside its shares.
      if (cfg.saveBeside) {
        for (const auto& s : slots) {
          if (s.path.empty() || !placer.pathHere(s.path)) continue;
          beside = sys::utf8FromPath(sys::pathFromUtf8(s.path).parent_path());
          break;
        }
      }
      if (named.dir.empty()) {
        for (const auto& s : slots) {
          const std::string folder = match::dirName(s.path);
          const std::string song = match::songOfFolder(folder);
          if (song.empty()) continue;
          if (file.prefix.empty() || file.prefix == song || file.prefix.starts_with(song + ".")) {
            named.dir = match::stripStamp(folder);
            break;
          }
        }
      }
    }
    fs::path path;
    std::exception_ptr err;
    try {
      if (!origin) waitShare(ctx, jobId, idx);  // an agentless node lands its files in a share
      path = origin ? localSource(ctx, jobId, idx, beside, named) : fetch(ctx, beside, *job, named);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.done()) return;
    if (err) {
      st_.setSelf(jobId, idx, phase(phases::kError, explain(err)));
      return;
    }
    s_.store.workOf(jobId, idx, [&](Work& wk) {
      wk.localPath = sys::utf8FromPath(path);
      wk.verified = true;
    });
    w = st_.work(jobId, idx);
  }

  if (!cfg.useResolume) {
    st_.setSelf(jobId, idx, [&](Item& it) {
      it.phase = phases::kDone;
      it.msg = "đã nhận file (máy này không dùng Resolume)";
      it.done = file.size;
    });
    return;
  }

  // Resolve with the file in hand. While Resolume is offline the item waits for it
  // without holding a task: Resolume coming online starts it again (as does a
  // restart of the node), and Resolume coming online just before the waiting state
  // was set is seen by the second look.
  match::Result r;
  for (;;) {
    if (!s_.resolumeOnline()) {
      st_.setSelf(jobId, idx, [](Item& it) {
        phase(phases::kNoResolume, kFileWaitsForResolume)(it);
        it.parked = Parked::ForResolume;
      });
      if (!s_.resolumeOnline()) return;
    }
    std::exception_ptr err;
    try {
      r = placer.resolveSpec(ctx, file, w);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.done()) return;
    if (!err) break;
    if (errorIs(err, ErrNotConnected)) {
      // Online by the last look, yet no index: give the manager a moment.
      if (!ctx.sleep(1s)) return;
      continue;
    }
    st_.setSelf(jobId, idx, phase(phases::kError, "dò vị trí lỗi: " + errorText(err)));
    return;
  }
  if (earlyExit(jobId, idx, r, file)) return;
  if (r.kind == "ambiguous") {
    const std::string msg = r.reason + " — chọn clip cần thay";
    const auto cands = candidates(r);
    st_.setSelf(jobId, idx, [&](Item& it) {
      it.phase = phases::kChoose;
      it.msg = msg;
      it.cands = cands;
      it.done = file.size;
    });
    return;
  }

  const std::vector<match::Slot> slots = r.slots();
  const auto labels = slotLabels(slots);
  const bool strict = job->approved && !job->guest;
  MediaCheck mc = placer.mediaCheck(w.localPath, slots, strict);
  const auto [dxv, what] = media::isDxvMov(w.localPath);
  const bool asked = w.manual || w.force;
  // Holds the file in "ready" with the cells it would go to.
  auto hold = [&](const std::string& msg, bool withMedia) {
    st_.setSelf(jobId, idx, [&](Item& it) {
      if (withMedia) {
        it.media = mc.media;
        it.diff = mc.diff;
      }
      it.phase = phases::kReady;
      it.msg = msg;
      it.slots = labels;
      it.done = file.size;
    });
  };

  if (!dxv && cfg.dxvOnly && !mc.broken) {
    mc.diff = trimDot("không phải DXV .mov (" + what + ")" + " · " + mc.diff);
    if (!strict && !asked) {
      hold("không phải DXV .mov — hỏi trước: bấm Áp dụng nếu muốn thay", true);
      s_.log.warnf("{}: không phải DXV .mov ({}) — chờ Áp dụng", file.name, what);
      return;
    }
  }
  st_.setSelf(jobId, idx, [&](Item& it) {
    it.media = mc.media;
    it.diff = mc.diff;
  });
  if (mc.broken && !asked) {
    hold("file mới không đọc được — KHÔNG thay. Kiểm tra file (render lại / chép lại)", false);
    s_.log.errorf("{}: file không đọc được — không thay ({})", file.name, mc.diff);
    return;
  }
  if (mc.mismatch && cfg.holdMismatch && !asked && (!file.pin || job->guest)) {
    hold("khác file cũ — kiểm tra rồi bấm Áp dụng", false);
    s_.log.warnf("{}: giữ lại chờ Áp dụng ({})", file.name, mc.diff);
    return;
  }
  if (cfg.autoApply || w.manual) {
    placer.applyItem(ctx, jobId, idx, w.localPath, w.force, r);
    return;
  }
  hold("đã nhận — bấm Áp dụng để thay", false);
}

}  // namespace cuebolt::node
