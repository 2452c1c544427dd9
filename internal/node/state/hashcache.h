#pragma once
// The node's memory of file hashes: a file hashed once (a source file of a job, a
// browser upload, a received or copied file) is not read again while its size and
// modification time stay as they were. The cache lives as long as its node and is
// never saved; it forgets everything when it grows past its limit, which is cheap
// (the next request for a forgotten file hashes it again) and keeps it bounded.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/files.h"
#include "base/locks.h"

namespace cuebolt::node {

class HashCache {
 public:
  static constexpr size_t kLimit = 20000;
  explicit HashCache(size_t limit = kLimit) : limit_(limit) {}

  // Remembers hash for the file as it is now; an empty hash, or a file whose status
  // cannot be read, stores nothing. When more than `limit` entries are held, the
  // cache is emptied before the new entry goes in.
  void note(const fs::path& path, const std::string& hash) CUEBOLT_EXCLUDES(mu_);
  // The hash remembered for the file while its size and modification time are the
  // ones noted; "" otherwise.
  std::string known(const fs::path& path) const CUEBOLT_EXCLUDES(mu_);
  size_t size() const CUEBOLT_EXCLUDES(mu_);

 private:
  struct Entry {
    int64_t size = 0;
    int64_t modNs = 0;
    std::string hash;
  };
  const size_t limit_;
  mutable Mutex mu_;  // held for one lookup or one insertion
  std::unordered_map<std::string, Entry> m_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace cuebolt::node
