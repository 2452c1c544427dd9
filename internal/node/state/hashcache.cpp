#include "node/state/hashcache.h"

#include "base/locks.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

// Paths are keyed in their cleaned form, so "a/./b" and "a/b" are one file; case
// counts, as it does on the disk.
std::string keyOf(const fs::path& p) { return sys::utf8FromPath(p.lexically_normal()); }

bool statOf(const fs::path& p, int64_t& size, fs::file_time_type& mod) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto sz = fs::file_size(p, ec);
  if (ec) return false;
  mod = fs::last_write_time(p, ec);
  if (ec) return false;
  size = static_cast<int64_t>(sz);
  return true;
}

}  // namespace

void HashCache::note(const fs::path& path, const std::string& hash) {
  if (hash.empty()) return;
  Entry e;
  if (!statOf(path, e.size, e.mod)) return;
  e.hash = hash;
  MutexLock g(mu_);
  if (m_.size() > limit_) m_.clear();
  m_[keyOf(path)] = std::move(e);
}

std::string HashCache::known(const fs::path& path) const {
  int64_t size = 0;
  fs::file_time_type mod;
  if (!statOf(path, size, mod)) return "";
  MutexLock g(mu_);
  auto it = m_.find(keyOf(path));
  if (it == m_.end() || it->second.size != size || it->second.mod != mod) return "";
  return it->second.hash;
}

size_t HashCache::size() const {
  MutexLock g(mu_);
  return m_.size();
}

}  // namespace cuebolt::node
