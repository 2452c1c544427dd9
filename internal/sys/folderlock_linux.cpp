#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "sys/folderlock.h"

namespace cuebolt::sys {

std::unique_ptr<FolderLock> FolderLock::take(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  // Close-on-exec: a child of the holder must not keep the hold after it ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path + ": " + std::strerror(errno));
  // flock, not fcntl: an fcntl lock belongs to the process and goes with the first
  // close of any descriptor of the file, which other code may open.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return nullptr;
    throw Error("lock " + path + ": " + std::strerror(e));
  }
  return std::unique_ptr<FolderLock>(new FolderLock(static_cast<std::uintptr_t>(fd)));
}

FolderLock::~FolderLock() { ::close(static_cast<int>(h_)); }

}  // namespace cuebolt::sys
