#include "transfer/parthash.h"

#include "base/locks.h"

namespace cuebolt::transfer {

PartHashes& partHashes() {
  static PartHashes* t = new PartHashes();  // shared by every download, never torn down
  return *t;
}

void PartHashes::save(const std::string& partPath, int fd, const Sha256& h) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  PartHash e{st.st_size, st.st_mtim, h.saveState()};
  MutexLock g(mu_);
  if (entries_.size() >= max_ && !entries_.count(partPath)) entries_.erase(entries_.begin());
  entries_[partPath] = std::move(e);
}

bool PartHashes::load(const std::string& partPath, const struct stat& st, Sha256& h) const {
  PartHash e;
  {
    MutexLock g(mu_);
    auto it = entries_.find(partPath);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  if (e.size != st.st_size || e.mod.tv_sec != st.st_mtim.tv_sec || e.mod.tv_nsec != st.st_mtim.tv_nsec)
    return false;
  return h.restoreState(e.state);
}

void PartHashes::drop(const std::string& partPath) {
  MutexLock g(mu_);
  entries_.erase(partPath);
}

}  // namespace cuebolt::transfer
