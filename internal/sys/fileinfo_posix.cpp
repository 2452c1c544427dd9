/*
 * Reads file facts and does small file operations through POSIX calls, handing failures back as
 * errno values or an empty result instead of throwing. Path lookups pass the outcome of stat or
 * lstat through one converter, while openRegular opens first and then asks the descriptor, so its
 * facts belong to the very file it hands over. The calls keep no state of their own; errno has to
 * be read before another call can change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fileinfo.h"

namespace cuebolt::sys {

namespace {

// Must run straight after the stat call that gave rc, since errno is read here. On failure st is
// ignored and kind stays Missing, whatever the error was.
FileInfo infoOf(int rc, const struct stat& st) {
  FileInfo f;
  if (rc != 0) {
    f.err = errno;
    return f;
  }
  f.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::File
           : S_ISDIR(st.st_mode) ? FileInfo::Kind::Dir
           : S_ISLNK(st.st_mode) ? FileInfo::Kind::Link
                                 : FileInfo::Kind::Other;
  f.size = static_cast<int64_t>(st.st_size);
  f.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

}  // namespace

FileInfo fileInfo(const std::string& path) {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  return infoOf(rc, st);
}

FileInfo linkInfo(const std::string& path) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  return infoOf(rc, st);
}

int makeDir(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

std::optional<OpenFile> openRegular(const std::string& path, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the S_ISREG check below
  // then turns it away.
  if (noFollow) flags |= O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  OpenFile f{sys::Fd(::open(path.c_str(), flags))};
  if (!f.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  f.size = static_cast<int64_t>(st.st_size);
  f.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

NewFileResult writeNewFile(const std::string& path, std::string_view data) {
  NewFileResult r;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.open = errno;
    return r;
  }
  // One write only: a partial count is reported as shortWrite rather than continued.
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0)
    r.write = errno;
  else
    r.shortWrite = static_cast<size_t>(n) != data.size();
  if (::close(fd) != 0) r.close = errno;
  return r;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int64_t writeFd(int fd, std::string_view data) {
  int64_t total = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that came before any byte was written is no failure: the same remaining data is
      // tried again.
      if (errno == EINTR) continue;
      break;
    }
    total += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return total;
}

int64_t fdSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int stderrFd() { return STDERR_FILENO; }

bool shareGoneErrno(int err) {
  switch (err) {
    case ENOENT:  // the mount's folder left behind, without the share's files
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case EHOSTDOWN:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace cuebolt::sys
