#pragma once
// The saved hash states of partial files: for each partial file, the SHA-256 state
// after exactly the bytes it held when a download stopped, with its length and
// modification time then. A resume whose partial file still matches continues the
// hash without reading the file again.
//
// Downloads use one table for the whole process (every node object shares it), in
// memory only: after a restart every partial file is hashed again from its bytes.
// It holds at most 512 entries; saving a new path into a full table drops an
// arbitrary other one.
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/locks.h"
#include "transfer/fileio.h"
#include "transfer/sha256.h"

namespace cuebolt::transfer {

class PartHashes {
 public:
  explicit PartHashes(size_t max = 512) : max_(max) {}

  // Saves h as the state of the partial file open as f. Saves nothing when the
  // file's status cannot be read or the file is empty.
  void save(const std::string& partPath, const File& f, const Sha256& h) CUEBOLT_EXCLUDES(mu_);
  // Restores the state saved for partPath into h when its length and modification
  // time are those of info; false otherwise (h then unchanged).
  bool load(const std::string& partPath, const FileInfo& info, Sha256& h) const CUEBOLT_EXCLUDES(mu_);
  void drop(const std::string& partPath) CUEBOLT_EXCLUDES(mu_);

 private:
  struct PartHash {
    int64_t size = 0;
    int64_t modNs = 0;
    std::string state;
  };
  const size_t max_;
  mutable Mutex mu_;  // held only for a lookup, an insertion or a removal
  std::unordered_map<std::string, PartHash> entries_ CUEBOLT_GUARDED_BY(mu_);
};

// The process-wide table the downloads use.
PartHashes& partHashes();

inline void partHashSave(const std::string& partPath, const File& f, const Sha256& h) {
  partHashes().save(partPath, f, h);
}
inline bool partHashLoad(const std::string& partPath, const FileInfo& info, Sha256& h) {
  return partHashes().load(partPath, info, h);
}
inline void partHashDrop(const std::string& partPath) { partHashes().drop(partPath); }

}  // namespace cuebolt::transfer
