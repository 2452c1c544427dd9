// The staging folder of browser uploads and its cleaning, and whether the sending
// node receives its own new job.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/common/source.h"
#include "node/receive/naming.h"
#include "node/receive/receiver.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "sys/wide.h"
#include "transfer/download.h"
#include "transfer/fileio.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

// Turns a job's source file into a file this node can use, decides whether the sending node is one
// of its own targets, and clears old uploads. localSource checks the source, then either uses it
// in place or lands it through linkOrCopy, which reports progress through averageProgress.
// cleanStaging spares whatever unfinished jobs still name, and anything changed within this keep
// time.
constexpr auto kStagingKeep = std::chrono::hours(72);

// The newest modification time inside an entry, the entry itself included; entries
// whose details cannot be read are passed over.
fs::file_time_type newestIn(const fs::path& p) {
  std::error_code ec;
  auto newest = fs::last_write_time(p, ec);
  // An unreadable time counts as the oldest possible, so a readable time inside the entry replaces
  // it.
  if (ec) newest = fs::file_time_type::min();
  // symlink_status does not follow links, so a link to a folder is not walked.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return newest;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && t > newest) newest = t;
  }
  return newest;
}

// A job still needs its sources while any target lacks an item or shows one that is
// not finished (held items included).
bool unfinished(const JobRec& r) {
  for (const auto& t : r.job.targets) {
    auto it = r.states.find(t.id);
    // Fewer items than files means some were not reported yet: 2 items for 3 files keeps the job
    // unfinished.
    if (it == r.states.end() || it->second.size() < r.job.files.size()) return true;
    for (const auto& i : it->second)
      if (!isFinishedPhase(i.phase)) return true;
  }
  return false;
}

}  // namespace

// The callback takes the total bytes so far, not an increment, and divides by the time since it
// was built: 300 MB after 3 s shows 100 MB/s.
transfer::Progress Receiver::averageProgress(const std::string& job, int64_t idx) {
  const auto start = Clock::now();
  return [this, job, idx, start](int64_t n) {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    st_.setSelf(job, idx, [&](Item& it) {
      it.done = n;
      if (secs > 0) it.speed = static_cast<double>(n) / secs;
    });
  };
}

std::string Receiver::linkOrCopy(const Context& ctx, const fs::path& src, const fs::path& dst,
                                 const transfer::Progress& progress) {
  // An upload waiting in the staging folder is the node's own copy: the landed file
  // can share its bytes.
  std::error_code ec;
  // The error code decides: a link that cannot be made, for example across volumes, falls through
  // to the full copy.
  if (isUnder(src, stagingDir()) && (fs::create_hard_link(src, dst, ec), !ec)) {
    transfer::syncFolder(dst.parent_path());  // the new name lasts as a copy's would
    const auto size = fs::file_size(dst, ec);
    if (progress && !ec) progress(static_cast<int64_t>(size));
    return st_.knownHash(src);
  }
  return transfer::copyLocal(ctx, src, dst, &s_.limiter, progress);
}

fs::path Receiver::localSource(const Context& ctx, const std::string& jobId, int64_t idx, const std::string& beside,
                               const FileSpec& file) {
  auto src = s_.store.srcPath(jobId, idx);
  if (!src || src->path.empty() || hasControl(src->path)) throw Error("không tìm thấy file gốc");
  const fs::path srcPath = sys::pathFromUtf8(src->path);
  if (!srcUnchanged(srcPath, file)) throw Error(fmt::format("file gốc đã bị xoá hoặc thay đổi: {}", src->path));
  const Config cfg = s_.cfg.get();
  // Uploads in staging are landed even with copyLocal off, because cleanStaging may delete them
  // later. Other files stay in place when copyLocal is off or they already lie under the media
  // root.
  if (!isUnder(srcPath, stagingDir()) && (!cfg.copyLocal || isUnder(srcPath, sys::pathFromUtf8(cfg.mediaRoot)))) {
    s_.store.workOf(jobId, idx, [](Work& w) { w.inPlace = true; });
    return srcPath;
  }
  auto job = s_.store.jobCopy(jobId);
  if (!job) throw Error("lần gửi đã bị xoá");
  Landed dest = landing_->destPath(beside, *job, file);
  // A file already there that passes the size check is reused without copying.
  if (fileOK(dest.path, file.size)) return dest.path;
  st_.setSelf(jobId, idx, phase(phases::kDownloading, "đang chép vào thư mục update"));
  std::string hash;
  try {
    hash = linkOrCopy(ctx, srcPath, dest.path, averageProgress(jobId, idx));
  } catch (const std::exception& e) {
    // A failed copy must not leave a partial file under the final name.
    transfer::discard(dest.path);
    throw Error("chép file lỗi: " + errorText(e)).withCause(std::current_exception());
  }
  st_.noteHash(dest.path, hash);
  return dest.path;
}

fs::path Receiver::stagingDir() { return node::stagingDir(sys::pathFromUtf8(s_.cfg.get().mediaRoot)); }

void Receiver::cleanStaging() {
  const fs::path dir = stagingDir();
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Listed before the jobs are read, so an upload arriving meanwhile is not a candidate; a failed
  // listing deletes nothing.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return;
  std::set<std::string> busy;
  s_.store.each([&](const JobRec& r) {
    if (r.src.empty() || !unfinished(r)) return;
    for (const auto& s : r.src) {
      // A source at ab/x.mov below the folder marks ab busy, which keeps that whole entry. Paths
      // outside give an empty result or start with "..".
      auto rel = sys::pathFromUtf8(s).lexically_relative(dir);
      if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
      busy.insert(sys::utf8FromPath(*rel.begin()));
    }
  });
  const auto cutoff = fs::file_time_type::clock::now() - kStagingKeep;
  for (const auto& e : entries) {
    const std::string name = sys::utf8FromPath(e.path().filename());
    // The age test also protects uploads no job names yet: one touched 71 hours ago stays.
    if (busy.count(name) || newestIn(e.path()) >= cutoff) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (!rm) s_.log.infof("đã dọn thư mục tạm {}", name);
  }
}

bool Receiver::selfTarget(const JobRequest& r) {
  Config c = s_.cfg.get();
  // An explicit choice overrides selfOff and copyExcluded, but still needs receive, plus Resolume
  // use or a copy job.
  if (r.self) return *r.self && c.receive && (c.useResolume || r.copy);
  if (!r.copy) return c.useResolume && c.receive && !c.selfOff;
  if (std::find(c.copyExcluded.begin(), c.copyExcluded.end(), c.nodeId) != c.copyExcluded.end()) return false;
  return c.receive;
}

}  // namespace cuebolt::node
