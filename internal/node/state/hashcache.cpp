#include "node/state/hashcache.h"

#include "base/locks.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

// Paths are keyed in their cleaned form, so "a/./b" and "a/b" are one file; case
// counts, as it does on the disk.
std::string keyOf(const fs::path& p) { return sys::utf8FromPath(p.lexically_normal()); }

// One look at the file for both figures (a look each made three per received file).
bool statOf(const fs::path& p, int64_t& size, int64_t& modNs) {
  const sys::FileInfo f = sys::fileInfo(sys::utf8FromPath(p));
  if (!f.isFile()) return false;
  size = f.size;
  modNs = f.mtimeNs;
  return true;
}

}  // namespace

void HashCache::note(const fs::path& path, const std::string& hash) {
  if (hash.empty()) return;
  Entry e;
  if (!statOf(path, e.size, e.modNs)) return;
  e.hash = hash;
  MutexLock g(mu_);
  if (m_.size() > limit_) m_.clear();
  m_[keyOf(path)] = std::move(e);
}

std::string HashCache::known(const fs::path& path) const {
  int64_t size = 0, modNs = 0;
  if (!statOf(path, size, modNs)) return "";
  MutexLock g(mu_);
  auto it = m_.find(keyOf(path));
  if (it == m_.end() || it->second.size != size || it->second.modNs != modNs) return "";
  return it->second.hash;
}

size_t HashCache::size() const {
  MutexLock g(mu_);
  return m_.size();
}

}  // namespace cuebolt::node
