#pragma once
// The few file facts and calls the node needs from the system, in one place per
// platform (fileinfo_posix.cpp, fileinfo_windows.cpp). Paths are UTF-8 text; errors are
// errno values on every platform, so callers word them the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/process.h"

namespace cuebolt::sys {

struct FileInfo {
  enum class Kind { Missing, File, Dir, Link, Other };
  Kind kind = Kind::Missing;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNs = 0;  // the same time in nanoseconds, as finely as the system keeps it
  int err = 0;  // why the entry could not be read (ENOENT when it is not there)

  bool exists() const { return kind != Kind::Missing; }
  bool isFile() const { return kind == Kind::File; }
  bool isDir() const { return kind == Kind::Dir; }
  bool isLink() const { return kind == Kind::Link; }
};

// The entry at path with links followed; Missing (and err) when it cannot be read.
FileInfo fileInfo(const std::string& path);
// The entry itself: a symbolic link (Windows: any reparse point) is Kind::Link.
FileInfo linkInfo(const std::string& path);

// Makes one folder (mode on the systems that have one); 0, or the errno value,
// EEXIST when something is there already.
int makeDir(const std::string& path, unsigned mode);

// A regular file opened for reading, not inherited by children, with its size and
// modification time read from the open file. noFollow: a link in the last place is
// refused, and the open never waits (a FIFO under a media name must not hold the
// caller). Nothing when it cannot be opened or is not a regular file.
struct OpenFile {
  sys::Fd fd;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNs = 0;  // the same time in nanoseconds, as finely as the system keeps it
};
std::optional<OpenFile> openRegular(const std::string& path, bool noFollow);

// Creates a new file (failing when it exists), writes data and closes it; each step's
// errno (0 when it went well) and whether fewer bytes were written than given.
struct NewFileResult {
  int open = 0;
  int write = 0;
  bool shortWrite = false;
  int close = 0;
};
NewFileResult writeNewFile(const std::string& path, std::string_view data);

// Deletes a file: 0 or errno.
int removeFile(const std::string& path);

// Whether a failed file call's errno says that the network share holding the file
// went away (unmounted, or its connection cut) rather than that the file failed.
bool shareGoneErrno(int err);

// Writes all of data to an open descriptor; stops quietly at the first failure.
// Returns the bytes written.
int64_t writeFd(int fd, std::string_view data);
// The size of the open file; -1 when it cannot be read.
int64_t fdSize(int fd);
// The descriptor of the process's standard error.
int stderrFd();

}  // namespace cuebolt::sys
