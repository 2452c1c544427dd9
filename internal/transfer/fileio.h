#pragma once
// A thin owner of an open file whose failures are Errors carrying the system's text
// ("open /x: no such file or directory") and an errno value as their cause, so a full
// disk can be recognised by callers on every platform (Windows' own error numbers
// are translated to the nearest errno value).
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

// How a File is opened: one access (read, write or both) and any of the others.
inline constexpr unsigned kOpenRead = 1u << 0;
inline constexpr unsigned kOpenWrite = 1u << 1;
inline constexpr unsigned kOpenReadWrite = kOpenRead | kOpenWrite;
inline constexpr unsigned kOpenAccess = kOpenReadWrite;  // the access bits
inline constexpr unsigned kOpenCreate = 1u << 2;         // made when missing
inline constexpr unsigned kOpenExclusive = 1u << 3;      // with kOpenCreate: fails when it exists
inline constexpr unsigned kOpenTruncate = 1u << 4;       // emptied on opening
inline constexpr unsigned kOpenAppend = 1u << 5;         // every write goes to the end
// A link (a symbolic link, a junction) in the last place of the path is refused
// instead of followed: a link planted where a file is written cannot redirect it.
inline constexpr unsigned kOpenNoFollow = 1u << 6;
inline constexpr unsigned kOpenSequential = 1u << 7;  // read from start to end: read ahead

// Test seam: asked before every write of a File with its path, its length and whether
// the write goes straight to the drive (File::setDirect); an error number it returns fails that
// write as the system would (0: the write goes ahead). Lets a test see which writes
// bypass the system's cache, and play a file system that refuses them. Pass nullptr
// to remove it.
using WriteFault = std::function<int(const std::string& path, size_t n, bool direct)>;
void setWriteFault(WriteFault fault);
// What the seam answers for a write (0 when none is set).
int writeFault(const std::string& path, size_t n, bool direct);

// The boundary a write straight to the drive starts and ends on, in the file and in
// memory.
inline constexpr size_t kDirectAlign = 4096;

// What a File tells about itself.
struct FileInfo {
  int64_t size = 0;
  int64_t modNs = 0;     // last modification, nanoseconds since the Unix epoch
  bool regular = false;  // a plain file (not a folder, device or pipe)
};

// Test seam: asked before every open of a File with its path and flags; an error
// number it returns fails that open as the system would (0: the open goes ahead).
// Lets a test play a file system that refuses some opens, as gvfs refuses to open
// an existing file for reading and writing. Pass nullptr to remove it.
using OpenFault = std::function<int(const std::string& path, unsigned flags)>;
void setOpenFault(OpenFault fault);
// What the seam answers for an open (0 when none is set).
int openFault(const std::string& path, unsigned flags);

class File final : public Reader, public Writer {
 public:
  File() = default;
  // Opens with kOpen* flags; never inherited by child processes. `mode` gives a new
  // file's permissions where the system has them. While open, others may read,
  // write, rename and delete the file (a file being received can be read). Throws.
  File(const fs::path& path, unsigned flags, unsigned mode = 0644);
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // The path as UTF-8 text.
  const std::string& path() const { return path_; }
  bool isOpen() const { return h_ != -1; }

  size_t read(char* p, size_t n) override;
  void write(const char* p, size_t n) override;
  // Whether later writes go straight to the drive, past the system's cache: a large
  // file written once then gets neither a copy of every byte into the cache nor the
  // cache's write-back. Such a write must start and end on kDirectAlign in the file
  // and start on it in memory. Returns whether the file is now in the way asked;
  // false when the system or file system cannot write it straight (and nothing
  // changed). A write the system refuses for its alignment is made again through the
  // cache, which then stays on.
  bool setDirect(bool on);
  bool direct() const { return direct_; }
  // Reads up to n bytes at offset; fewer only at the end of the file. Where the
  // file's position is afterwards is the platform's: seek before the next read.
  size_t readAt(char* p, size_t n, int64_t off);
  FileInfo info() const;
  void truncate(int64_t size);
  void seek(int64_t off);
  // Returns once the data written is on the drive (a file opened for reading only
  // too).
  void sync();
  // Hints for writing a large file: start moving the bytes [off, off+n) to the drive
  // without waiting, and wait until such a range started earlier is there. Advice
  // only, ignored where the system has no such call: errors are the final sync's.
  void startWriteback(int64_t off, int64_t n);
  void awaitWriteback(int64_t off, int64_t n);
  // Closes and reports the close error; the destructor closes silently.
  void close();

 private:
  // The descriptor (POSIX) or handle (Windows); -1 when none, on both.
  std::intptr_t h_ = -1;
  bool append_ = false;
  bool direct_ = false;
  std::string path_;
};

// Renames from onto to, replacing a file that bears that name; throws.
void renameFile(const fs::path& from, const fs::path& to);
// Renames from to `to` unless something bears that name already: false then, and
// nothing moved. A name chosen free may have been taken by the time a long transfer
// ends, and what took it is someone's file. Where the file system cannot refuse in
// the rename itself (some network mounts), a look just before the rename stands in.
// Throws on other errors.
bool renameNoReplace(const fs::path& from, const fs::path& to);

// Returns once every name made, renamed or removed in the folder `dir` before the call
// is on the drive, so a file's name survives a power cut as its bytes do. Callers
// that ask for the same folder at once share the work: one that asks while a sync of
// the folder runs waits for the next, and that one covers every caller waiting by
// then (with many files landing in one folder, a sync each would queue them all on
// the drive). A file system that cannot sync a folder (some network mounts) is taken
// as done; a failure to write throws.
void syncFolder(const fs::path& dir);

// The sync itself, unshared (POSIX: an fsync of the folder; Windows: nothing, its
// renames are written through).
void syncFolderNow(const fs::path& dir);

// Test seam: runs at the start of every sync of syncFolder with the folder (UTF-8
// text). Pass nullptr to remove it.
using FolderSyncHook = std::function<void(const std::string& dir)>;
void setFolderSyncHook(FolderSyncHook hook);

}  // namespace cuebolt::transfer
