/*
 * Keeps saved hash states in a map behind one lock, and hands a state back only while the file's
 * length and modification time equal those recorded at the save.
 */
#include "transfer/parthash.h"

#include "base/error.h"
#include "base/locks.h"

namespace cuebolt::transfer {

PartHashes& partHashes() {
  static PartHashes* t = new PartHashes();  // shared by every download, never torn down
  return *t;
}

void PartHashes::save(const std::string& partPath, const File& f, const Sha256& h) {
  FileInfo info;
  try {
    info = f.info();
  } catch (const Error&) {
    return;
  }
  if (info.size == 0) return;
  PartHash e{info.size, info.modNs, h.saveState()};
  MutexLock g(mu_);
  // A path already in the table is overwritten in place, so saving it again evicts nothing even
  // when the table is full.
  if (entries_.size() >= max_ && !entries_.count(partPath)) entries_.erase(entries_.begin());
  entries_[partPath] = std::move(e);
}

bool PartHashes::load(const std::string& partPath, const FileInfo& info, Sha256& h) const {
  PartHash e;
  {
    MutexLock g(mu_);
    auto it = entries_.find(partPath);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  if (e.size != info.size || e.modNs != info.modNs) return false;
  return h.restoreState(e.state);
}

void PartHashes::drop(const std::string& partPath) {
  MutexLock g(mu_);
  entries_.erase(partPath);
}

}  // namespace cuebolt::transfer
