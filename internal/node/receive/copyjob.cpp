// Copy jobs on their receiving node: each file lands in the media folder with its
// folder tree and ends "saved". A target fetches it from the origin; the origin
// uses its own file where it lies inside its media folder, else copies (or links)
// it into the landing folder.
#include <fmt/format.h>

#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/phases.h"
#include "node/common/source.h"
#include "node/receive/naming.h"
#include "node/receive/receiver.h"
#include "node/shares/shares.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "sys/wide.h"
#include "transfer/download.h"

namespace cuebolt::node {

void Receiver::runCopy(const Context& ctx, int64_t idx, JobPtr jobNow) {
  const FileSpec file = jobNow->files[idx];
  if (auto now = s_.store.jobCopy(jobNow->id)) jobNow = std::move(now);  // its routes may have changed
  const Job& job = *jobNow;
  Work w = st_.work(job.id, idx);
  if (w.verified && fileOK(sys::pathFromUtf8(w.localPath), file.size)) {
    saved(job.id, idx, sys::pathFromUtf8(w.localPath), file.size);  // received and checked before a restart
    return;
  }
  fs::path path;
  std::exception_ptr err;
  try {
    if (job.origin.id == ownId()) {
      path = copyOwn(ctx, idx, job, file);
    } else {
      waitShare(ctx, job.id, idx);                  // an agentless node lands its files in a share
      Landed dest = landing_->copyDest(job, file);  // the name stays ours until the receive ends
      path = fetchTo(ctx, dest.path, job, file, dest.fresh);
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (ctx.done()) return;
  if (err) {
    st_.setSelf(job.id, idx, phase(phases::kError, explain(err)));
    return;
  }
  s_.store.workOf(job.id, idx, [&](Work& wk) {
    wk.localPath = sys::utf8FromPath(path);
    wk.verified = true;
  });
  saved(job.id, idx, path, file.size);
}

fs::path Receiver::copyOwn(const Context& ctx, int64_t idx, const Job& job, const FileSpec& file) {
  auto src = s_.store.srcPath(job.id, idx);
  if (!src || src->path.empty()) throw Error("không tìm thấy file gốc");
  const fs::path srcPath = sys::pathFromUtf8(src->path);
  if (!srcUnchanged(srcPath, file)) throw Error(fmt::format("file gốc đã bị xoá hoặc thay đổi: {}", src->path));
  const Config cfg = s_.cfg.get();
  if (isUnder(srcPath, sys::pathFromUtf8(cfg.mediaRoot)) && !isUnder(srcPath, stagingDir())) {
    s_.store.workOf(job.id, idx, [](Work& w) { w.inPlace = true; });
    return srcPath;
  }
  Landed dest = landing_->copyDest(job, file);
  if (fileOK(dest.path, file.size)) return dest.path;  // the same file is there already
  st_.setSelf(job.id, idx, phase(phases::kDownloading, "đang chờ lượt chép"));
  if (!dlSem_.acquire(ctx, job.id)) ctx.check();  // jobs take turns for the slots
  Gate::Slot slot(&dlSem_);
  st_.setSelf(job.id, idx, phase(phases::kDownloading, "đang chép vào thư mục update"));
  std::string hash;
  try {
    hash = linkOrCopy(ctx, srcPath, dest.path, averageProgress(job.id, idx));
  } catch (const std::exception& e) {
    transfer::discard(dest.path);
    throw Error("chép file lỗi: " + errorText(e)).withCause(std::current_exception());
  }
  st_.noteHash(dest.path, hash);
  st_.noteHash(srcPath, hash);
  return dest.path;
}

void Receiver::saved(const std::string& jobId, int64_t idx, const fs::path& path, int64_t size) {
  const Config cfg = s_.cfg.get();
  fs::path base = sys::pathFromUtf8(cfg.mediaRoot);
  auto job = s_.store.jobCopy(jobId);
  if (job) base = landing_->mediaRoot(*job);
  // The item shows a file in a share as the operator typed the share, not as the
  // folder of its mount here.
  std::string shown = sys::utf8FromPath(path);
  if (cfg.agentless) {
    std::vector<std::string> shares;
    if (job)
      if (auto r = job->routes.find(cfg.nodeId); r != job->routes.end() && !r->second.share.empty())
        shares.push_back(r->second.share);
    shares.insert(shares.end(), cfg.shareLocal.begin(), cfg.shareLocal.end());
    shown = asTyped(shown, shares);
  }
  try {
    base = sys::pathFromUtf8(onDisk(sys::utf8FromPath(base)));  // a share's folder as the file was written there
  } catch (const std::exception&) {
    // not mounted any more: the full path is shown
  }
  std::string place = sys::utf8FromPath(path);
  auto rel = path.parent_path().lexically_relative(base);
  if (!rel.empty() && *rel.begin() != "..") {
    // Joined by the system's separator: "‹media›\Show\a" on Windows.
    fs::path p = sys::pathFromUtf8("‹media›");
    if (rel != ".") p /= rel;
    place = sys::utf8FromPath(p);
  }
  auto set = phase(phases::kSaved, "đã lưu vào " + place);
  st_.setSelf(jobId, idx, [&](Item& it) {
    set(it);
    it.newPath = shown;
    it.done = size;
    it.doned = nowMs();
  });
}

}  // namespace cuebolt::node
