#pragma once
// A thin owner of a file descriptor whose failures are Errors carrying the system's
// text ("open /x: no such file or directory") and the errno as their cause, so a
// full disk can be recognised by callers.
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/files.h"
#include "transfer/io.h"

namespace cuebolt::transfer {

// An Error for the current errno.
[[noreturn]] void throwSys(const std::string& op, const std::string& path, int err);

// The system's error number behind a failure (the first found along its cause
// chain); 0 when none.
int sysErrno(const std::exception_ptr& e);

// Test seam: asked before every open of a File with its path and flags; an error
// number it returns fails that open as the system would (0: the open goes ahead).
// Lets a test play a file system that refuses some opens, as gvfs refuses to open
// an existing file for reading and writing. Pass nullptr to remove it.
using OpenFault = std::function<int(const std::string& path, int flags)>;
void setOpenFault(OpenFault fault);

class File final : public Reader, public Writer {
 public:
  File() = default;
  // open(2) with O_CLOEXEC added; throws.
  File(const fs::path& path, int flags, unsigned mode = 0644);
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  size_t read(char* p, size_t n) override;
  void write(const char* p, size_t n) override;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  size_t readAt(char* p, size_t n, int64_t off);
  struct stat stat() const;
  void truncate(int64_t size);
  void seek(int64_t off);
  void sync();
  // Closes and reports the close error; the destructor closes silently.
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace cuebolt::transfer
