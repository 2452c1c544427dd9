#pragma once
// An exclusive hold on a folder for as long as the holder lives, kept by the system:
// a process that ends in any way (killed included) lets go at once, so a lock never
// outlives its holder and needs no clearing by hand. Linux: flock on a lock file in
// the folder; Windows: LockFileEx on it.
#include <cstdint>
#include <memory>
#include <string>

namespace cuebolt::sys {

class FolderLock {
 public:
  // Takes the hold on `dir` through the lock file `name` in it (made when missing).
  // Empty when another process holds it; throws Error when the file cannot be opened.
  static std::unique_ptr<FolderLock> take(const std::string& dir, const std::string& name);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(std::uintptr_t h) : h_(h) {}
  std::uintptr_t h_;  // a descriptor on Linux, a handle on Windows
};

}  // namespace cuebolt::sys
