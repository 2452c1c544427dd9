/*
 * Does the file work through Linux calls, turning a failed call's errno into a thrown Error that
 * names the operation and path. A File owns one descriptor; moving it hands the descriptor over
 * and leaves -1 behind, so it is closed once. Writes go through the cache until setDirect switches
 * the descriptor, and write switches back when the direct way is refused.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {

namespace {

// The access mode is a value, not a set of bits (O_RDONLY is 0 on Linux), hence the switch; flags
// without an access bit open for reading.
int posixFlags(unsigned flags) {
  int f = O_CLOEXEC;
  switch (flags & kOpenAccess) {
    case kOpenWrite: f |= O_WRONLY; break;
    case kOpenReadWrite: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  if (flags & kOpenNoFollow) f |= O_NOFOLLOW;  // a link there fails with ELOOP
  return f;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

File::File(const fs::path& path, unsigned flags, unsigned mode) : path_(path.string()) {
  if (int err = openFault(path_, flags)) throwSys("open", path_, err);
  int fd = ::open(path.c_str(), posixFlags(flags), mode);
  if (fd < 0) throwSys("open", path_, errno);
  h_ = fd;
  append_ = (flags & kOpenAppend) != 0;
  if (flags & kOpenSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

File::File(File&& o) noexcept : h_(o.h_), append_(o.append_), direct_(o.direct_), path_(std::move(o.path_)) {
  o.h_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(fdOf(h_));
    h_ = o.h_;
    append_ = o.append_;
    direct_ = o.direct_;
    path_ = std::move(o.path_);
    o.h_ = -1;
  }
  return *this;
}

File::~File() {
  if (h_ >= 0) ::close(fdOf(h_));
}

size_t File::read(char* p, size_t n) {
  for (;;) {
    ssize_t k = ::read(fdOf(h_), p, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) throwSys("read", path_, errno);
  }
}

// The system may take fewer bytes than offered: if 4096 of 8192 go, the next pass offers the last
// 4096 and asks the seam again.
void File::write(const char* p, size_t n) {
  while (n > 0) {
    ssize_t k;
    if (int err = writeFault(path_, n, direct_)) {
      errno = err;
      k = -1;
    } else {
      k = ::write(fdOf(h_), p, n);
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      // Refused straight to the drive (its alignment, or a file system that takes the
      // flag but not such writes): the same bytes through the cache.
      if (errno == EINVAL && direct_ && setDirect(false)) continue;
      // A second EINVAL ends here: setDirect(false) has cleared direct_, so the cached retry
      // cannot loop.
      throwSys("write", path_, errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

bool File::setDirect(bool on) {
  if (on == direct_) return true;
  // F_SETFL replaces the changeable status flags together, so the current ones are read first;
  // otherwise O_APPEND would be lost.
  int fl = ::fcntl(fdOf(h_), F_GETFL);
  if (fl < 0 || ::fcntl(fdOf(h_), F_SETFL, on ? (fl | O_DIRECT) : (fl & ~O_DIRECT)) != 0) return false;
  direct_ = on;
  return true;
}

size_t File::readAt(char* p, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fdOf(h_), p + got, n - got, off + static_cast<int64_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      throwSys("read", path_, errno);
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

FileInfo File::info() const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) throwSys("stat", path_, errno);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2'000'000'005.
  return {static_cast<int64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          S_ISREG(st.st_mode)};
}

void File::truncate(int64_t size) {
  if (::ftruncate(fdOf(h_), size) != 0) throwSys("truncate", path_, errno);
}

void File::seek(int64_t off) {
  if (::lseek(fdOf(h_), off, SEEK_SET) < 0) throwSys("seek", path_, errno);
}

void File::sync() {
  if (::fsync(fdOf(h_)) != 0) throwSys("sync", path_, errno);
}

void File::startWriteback(int64_t off, int64_t n) {
  ::sync_file_range(fdOf(h_), off, n, SYNC_FILE_RANGE_WRITE);
}

void File::awaitWriteback(int64_t off, int64_t n) {
  ::sync_file_range(fdOf(h_), off, n,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

void File::close() {
  if (h_ < 0) return;
  int fd = fdOf(h_);
  // Cleared before the close, so a close that throws leaves the destructor nothing to close again;
  // by then the number may belong to another file.
  h_ = -1;
  if (::close(fd) != 0) throwSys("close", path_, errno);
}

void syncFolderNow(const fs::path& dir) {
  // A bare file name has an empty parent path, which open would refuse.
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that may be written but not read cannot be opened to sync it: its
    // names are left to the file system, as on a mount that cannot sync folders.
    if (errno == EACCES) return;
    throwSys("open", d.string(), errno);
  }
  int rc = ::fsync(fd);
  // Kept now, because the close below may overwrite errno.
  int err = errno;
  ::close(fd);
  // Some network and FUSE mounts have no sync of a folder at all.
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != ENOSYS && err != EROFS)
    throwSys("sync", d.string(), err);
}

void renameFile(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throwSys("rename", from.string() + " " + to.string(), errno);
}

bool renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  // These three can mean that the kernel or file system lacks RENAME_NOREPLACE, so lstat decides
  // instead; other errors are thrown.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throwSys("rename", from.string() + " " + to.string(), err);
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) throwSys("stat", to.string(), errno);
  renameFile(from, to);
  return true;
}

}  // namespace cuebolt::transfer
