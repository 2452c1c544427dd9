// Origin file hashes. A target checks every file it receives against the SHA-256
// of the origin's source. The origin hashes a job's files in the background after
// the launch, at most one run per job at a time, and keeps each hash in the stored
// job; a target asks with a long poll (GET /api/v1/hash/{job}/{idx}?wait=N) that
// the origin answers as soon as the hash is there, or "not ready" when the wait is
// over. A hash once stored is given out without looking at the source again, and
// a file is read for its hash once: when the run and a request meet on one file,
// the later waits for the earlier's hash instead of reading the file again.
#include "node/jobs/hashes.h"


#include "base/locks.h"
#include "base/text.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/jobs/jobs.h"
#include "node/state/hashcache.h"
#include "node/state/store.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

// Runs its function when the scope ends.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

Jobs::HashAnswer Jobs::waitHash(const Context& rctx, const std::string& job, int64_t idx, int64_t waitSec) {
  const auto deadline = Clock::now() + std::chrono::seconds(waitSec);
  bool started = false;
  for (;;) {
    // Read without marking the store changed: a waiting target must not make the
    // node rewrite jobs.json every few seconds.
    auto hash = s_.store.fileHash(job, idx);
    if (!hash) return {"", false, "không có file này"};
    if (!hash->empty()) return {*hash, true, ""};
    if (auto src = s_.store.srcPath(job, idx); src && !srcUnchanged(sys::pathFromUtf8(src->path), src->file))
      return {"", false, "file gốc đã thay đổi"};
    if (!started) {
      started = true;
      s_.tasks.goGuarded("hash", [this, job] { hashJob(job); });
      // A small file is hashed here at once rather than waited for: the run goes
      // through the files in order and may be far from this one, and a receiver of
      // many small files would otherwise wait on every one of them.
      // A caller that will not wait is answered from what is stored.
      if (waitSec > 0)
        if (auto h = hashNow(rctx, job, idx)) return {*h, true, ""};
    }
    if (Clock::now() >= deadline) return {};
    if (!rctx.sleep(300ms)) return {};
  }
}

std::optional<std::string> Jobs::hashNow(const Context& rctx, const std::string& job, int64_t idx) {
  auto src = s_.store.srcPath(job, idx);
  if (!src || src->file.size > kHashNowMax || !srcUnchanged(sys::pathFromUtf8(src->path), src->file)) return std::nullopt;
  auto stored = [&]() -> std::optional<std::string> {
    auto h = s_.store.fileHash(job, idx);
    if (!h || h->empty()) return std::nullopt;
    return h;
  };
  if (!claimFile(rctx, job, idx)) return stored();
  Finally release{[&] { releaseFile(job, idx); }};
  // Stored by whoever held the file just before.
  if (auto h = stored()) return h;
  std::string h;
  try {
    h = readHash(rctx, sys::pathFromUtf8(src->path), src->file);
  } catch (const std::exception&) {
    return std::nullopt;  // the run (or the next look) says what is wrong
  }
  // Changed while it was read: these bytes are not the file the job names.
  if (!srcUnchanged(sys::pathFromUtf8(src->path), src->file)) return std::nullopt;
  std::string kept;
  s_.store.with(job, [&](JobRec& r) {
    if (idx >= static_cast<int64_t>(r.job.files.size())) return;
    auto& in = r.job.files[idx].hash;
    if (in.empty()) in = h;
    kept = in;
  });
  if (kept.empty()) return std::nullopt;
  return kept;
}

void Jobs::hashJob(const std::string& id) {
  {
    MutexLock g(hashMu_);
    if (!hashing_.insert(id).second) return;
  }
  struct Done {
    Jobs* n;
    std::string id;
    ~Done() {
      MutexLock g(n->hashMu_);
      n->hashing_.erase(id);
    }
  } done{this, id};

  auto job = s_.store.jobCopy(id);
  if (!job) return;
  for (const auto& f : job->files) {
    if (!f.hash.empty()) continue;
    auto src = s_.store.srcPath(id, f.idx);
    if (!src) return;  // not the origin: nothing here to hash
    if (!srcUnchanged(sys::pathFromUtf8(src->path), f)) continue;
    // The copy is as old as the run: a request may have hashed the file since, or
    // be hashing it now.
    if (!claimFile(ctx(), id, f.idx)) {
      if (ctx().done()) return;
      continue;
    }
    Finally release{[&] { releaseFile(id, f.idx); }};
    if (auto h = s_.store.fileHash(id, f.idx); !h || !h->empty()) continue;
    std::string h;
    try {
      h = readHash(ctx(), sys::pathFromUtf8(src->path), f);
    } catch (const std::exception& e) {
      if (ctx().done()) return;
      s_.log.warnf("không tính được mã kiểm tra {}: {}", f.name, errorText(e));
      continue;
    }
    s_.store.with(id, [&](JobRec& r) {
      if (f.idx >= 0 && f.idx < static_cast<int64_t>(r.job.files.size())) r.job.files[f.idx].hash = h;
    });
  }
}

std::string Jobs::readHash(const Context& c, const fs::path& path, const FileSpec& f) {
  std::string h = st_.knownHash(path);
  if (!h.empty()) return h;
  std::function<void(const fs::path&)> hook;
  {
    MutexLock g(hashMu_);
    hook = onHashRead_;
  }
  if (hook) hook(path);
  transfer::File in(path, transfer::kOpenRead | transfer::kOpenSequential | transfer::kOpenNoFollow);
  if (auto st = in.info(); !st.regular || !sameAsRecorded(st.size, st.modNs, f)) throw Error("file gốc đã thay đổi");
  transfer::Sha256 sum;
  transfer::copyHash(c, sum, in, &s_.limiter, {});
  h = sum.hex();
  st_.noteHash(path, h);
  return h;
}

bool Jobs::claimFile(const Context& c, const std::string& job, int64_t idx) {
  const std::pair<std::string, int64_t> key{job, idx};
  std::function<void()> waiting;
  {
    MutexLock g(hashMu_);
    if (hashingFiles_.insert(key).second) return true;
    waiting = onHashWait_;
  }
  if (waiting) waiting();
  UniqueLock lk(hashMu_);
  // Whoever holds it stores its hash before letting go; a short slice keeps the
  // wait answerable to ctx.
  while (hashingFiles_.count(key) > 0 && !c.done()) hashedCv_.wait_for(lk.native(), 100ms);
  return false;
}

void Jobs::releaseFile(const std::string& job, int64_t idx) {
  {
    MutexLock g(hashMu_);
    hashingFiles_.erase({job, idx});
  }
  hashedCv_.notify_all();
}

void Jobs::onHashRead(std::function<void(const fs::path&)> fn) {
  MutexLock g(hashMu_);
  onHashRead_ = std::move(fn);
}

void Jobs::onHashWait(std::function<void()> fn) {
  MutexLock g(hashMu_);
  onHashWait_ = std::move(fn);
}

}  // namespace cuebolt::node
