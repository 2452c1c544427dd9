// The body of an item task: everything that happens to one file of a job on this
// node, its receiving node. Copy jobs take their own road (copyjob.cpp); a file of a
// replace job is received (or, on its origin, taken from the local source) and then
// waits for this node's Resolume.
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/jobs/jobs.h"

namespace cuebolt::node {

void Jobs::runItem(const Context& ctx, const std::string& jobId, int64_t idx) {
  auto job = s_.store.jobCopy(jobId);
  if (!job || idx < 0 || idx >= static_cast<int64_t>(job->files.size())) return;
  if (job->copy) {
    runCopy(ctx, idx, std::move(*job));
    return;
  }
  const FileSpec file = job->files[idx];
  const Config cfg = s_.cfg.get();
  Work w = work(jobId, idx);
  const bool origin = job->origin.id == cfg.nodeId;

  if (cfg.useResolume) {
    setSelf(jobId, idx, phase("matching", "đang dò vị trí trong Resolume"));
    // Placing a file needs this node's clip index, which comes from Resolume. Without
    // it the file is received first and waits for Resolume afterwards.
    if (!s_.resolumeOnline()) setSelf(jobId, idx, phase("noresolume", "chưa kết nối Resolume — vẫn nhận file trước"));
  }
  if (ctx.done()) return;
  if (auto now = s_.store.jobCopy(jobId)) job = std::move(now);  // routes or flags may have changed

  if (!(w.verified && fileOK(w.localPath, file.size))) {
    fs::path path;
    std::exception_ptr err;
    try {
      // No clip slot is known here, so there is no folder of an old file to land beside.
      path = origin ? localSource(ctx, jobId, idx, "", file) : fetch(ctx, "", *job, file);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.done()) return;
    if (err) {
      setSelf(jobId, idx, phase("error", explain(err)));
      return;
    }
    s_.store.workOf(jobId, idx, [&](Work& wk) {
      wk.localPath = path.string();
      wk.verified = true;
    });
    w = work(jobId, idx);
  }

  if (!cfg.useResolume) {
    setSelf(jobId, idx, [&](Item& it) {
      it.phase = "done";
      it.msg = "đã nhận file (máy này không dùng Resolume)";
      it.done = file.size;
    });
    return;
  }
  // The file is here. Placing it in clip slots needs Resolume: the item waits for it
  // without holding a task. Resolume coming online starts it again (as does a restart
  // of the node), and an item still ending here then runs once more; Resolume coming
  // online just before the waiting state was set is seen by the second look.
  // The placement itself (resolution to slots, media check, replacement) is not
  // done on this node yet: once Resolume answers, the item ends where it is.
  if (!s_.resolumeOnline()) {
    setSelf(jobId, idx, phase("noresolume", "file đã sẵn sàng — chờ Resolume bật Webserver"));
    if (!s_.resolumeOnline()) return;
  }
}

}  // namespace cuebolt::node
