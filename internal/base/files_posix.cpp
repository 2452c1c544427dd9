#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/ids.h"

namespace cuebolt {

namespace {
Error sysError(const std::string& what, const fs::path& p) {
  return Error(what + " " + p.string() + ": " + std::strerror(errno));
}
bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void syncFolderOf(const fs::path& path) {
  auto dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

void writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = path;
  tmp += ".tmp-" + randomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw sysError("open", tmp);
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  if (!writeAll(fd, data)) {
    auto e = sysError("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw e;
  }
  if (::fsync(fd) != 0) {
    auto e = sysError("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error("lưu " + path.filename().string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    throw e;
  }
  syncFolderOf(path);
}

AppendFile::AppendFile(const fs::path& path, unsigned mode) : path_(path) {
  bool made = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // as for writeFileAtomic: exactly the mode asked for
      made = true;
    }
  }
  if (fd < 0) throw sysError("open", path);
  h_ = fd;
  if (made) syncFolderOf(path);
}

AppendFile::~AppendFile() { ::close(static_cast<int>(h_)); }

void AppendFile::append(std::string_view data) {
  if (!writeAll(static_cast<int>(h_), data)) throw sysError("write", path_);
}

void AppendFile::syncData() {
  if (::fdatasync(static_cast<int>(h_)) != 0) throw sysError("fdatasync", path_);
}

void appendFile(const fs::path& path, std::string_view data, unsigned mode) { AppendFile(path, mode).append(data); }

void syncFileData(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw sysError("open", path);
  }
  if (::fdatasync(fd) != 0) {
    auto e = sysError("fdatasync", path);
    ::close(fd);
    throw e;
  }
  ::close(fd);
}

int64_t readAt(int fd, char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, offset);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace cuebolt
