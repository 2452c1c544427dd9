#include "transfer/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/error.h"
#include "base/locks.h"

namespace cuebolt::transfer {

void throwSys(const std::string& op, const std::string& path, int err) {
  // The system's own wording, lower-cased at its start as such messages read in logs.
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  throw Error(op + " " + path + ": " + msg)
      .withCause(std::make_exception_ptr(std::system_error(err, std::generic_category())));
}

namespace {

struct Faults {
  Mutex mu;
  OpenFault open CUEBOLT_GUARDED_BY(mu);
};

Faults& faults() {
  static Faults f;
  return f;
}

}  // namespace

int sysErrno(const std::exception_ptr& e) {
  for (std::exception_ptr cur = e; cur;) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::system_error& se) {
      return se.code().category() == std::generic_category() || se.code().category() == std::system_category()
                 ? se.code().value()
                 : 0;
    } catch (const Error& err) {
      cur = err.cause();
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

void setOpenFault(OpenFault fault) {
  MutexLock g(faults().mu);
  faults().open = std::move(fault);
}

File::File(const fs::path& path, int flags, unsigned mode) : path_(path.string()) {
  OpenFault fault;
  {
    MutexLock g(faults().mu);
    fault = faults().open;
  }
  if (fault)
    if (int err = fault(path_, flags)) throwSys("open", path_, err);
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd_ < 0) throwSys("open", path_, errno);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

size_t File::read(char* p, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, p, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) throwSys("read", path_, errno);
  }
}

void File::write(const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throwSys("write", path_, errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

size_t File::readAt(char* p, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd_, p + got, n - got, off + static_cast<int64_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      throwSys("read", path_, errno);
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

struct stat File::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwSys("stat", path_, errno);
  return st;
}

void File::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) throwSys("truncate", path_, errno);
}

void File::seek(int64_t off) {
  if (::lseek(fd_, off, SEEK_SET) < 0) throwSys("seek", path_, errno);
}

void File::sync() {
  if (::fsync(fd_) != 0) throwSys("sync", path_, errno);
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throwSys("close", path_, errno);
}

}  // namespace cuebolt::transfer
