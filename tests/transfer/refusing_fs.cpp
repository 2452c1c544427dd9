// A FUSE file system for the tests that mirrors a backing folder and refuses, as
// gvfs over SMB does, to open an existing file for reading and writing ("operation
// not supported"); opens for reading, appending, writing and emptying, and creating
// a new file, pass. Usage: refusing_fs BACKING MOUNTPOINT (stays in the foreground
// until unmounted or killed).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Mirrors a backing folder through FUSE: each callback turns the mount's path into one under this
// prefix, makes the matching system call and returns its result or a negative errno. Opening and
// creating leave a descriptor in fi->fh, which reads, writes and syncs use until release closes
// it. The one deliberate difference from the backing folder is the refusal in openOp. main sets
// the prefix before the mount starts, and it stays unchanged after that.
std::string backing;

// FUSE paths start with a slash, so "/tmp/b" and "/a.txt" join to "/tmp/b/a.txt" without a
// separator.
std::string real(const char* path) { return backing + path; }

// Call it straight after the failed system call, before anything else can overwrite errno.
int fail() { return -errno; }

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
  return ::lstat(real(path).c_str(), st) == 0 ? 0 : fail();
}

// Passing offset 0 to fill hands over the whole listing in one call, so the incoming offset is not
// needed.
int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(real(path).c_str());
  if (!d) return fail();
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
  // The access mode is a field, not separate bits, so it is masked before comparing: O_RDWR |
  // O_APPEND is refused, O_WRONLY | O_TRUNC passes.
  if ((fi->flags & O_ACCMODE) == O_RDWR) return -EOPNOTSUPP;  // what gvfs answers
  int fd = ::open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

// Has no O_RDWR check, so a new file can be opened for reading and writing while an existing one
// cannot.
int createOp(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CREAT, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int readOp(const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
  ssize_t k = ::pread(static_cast<int>(fi->fh), buf, n, off);
  return k < 0 ? fail() : static_cast<int>(k);
}

int writeOp(const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  ssize_t k = ::pwrite(static_cast<int>(fi->fh), buf, n, off);
  return k < 0 ? fail() : static_cast<int>(k);
}

int truncateOp(const char* path, off_t size, fuse_file_info* fi) {
  // fi is null when the caller truncates by path without an open file.
  int r = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size);
  return r == 0 ? 0 : fail();
}

int releaseOp(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsyncOp(const char*, int, fuse_file_info* fi) { return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : fail(); }

int unlinkOp(const char* path) { return ::unlink(real(path).c_str()) == 0 ? 0 : fail(); }

int mkdirOp(const char* path, mode_t mode) { return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : fail(); }

int renameOp(const char* from, const char* to, unsigned int) {
  return ::rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail();
}

int utimensOp(const char* path, const timespec tv[2], fuse_file_info*) {
  // Sets the times of a symbolic link itself, matching the lstat in getattrOp.
  return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int statfsOp(const char* path, struct statvfs* st) { return ::statvfs(real(path).c_str(), st) == 0 ? 0 : fail(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: refusing_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = argv[1];
  fuse_operations ops{};
  ops.getattr = getattrOp;
  ops.readdir = readdirOp;
  ops.open = openOp;
  ops.create = createOp;
  ops.read = readOp;
  ops.write = writeOp;
  ops.truncate = truncateOp;
  ops.release = releaseOp;
  ops.fsync = fsyncOp;
  ops.unlink = unlinkOp;
  ops.mkdir = mkdirOp;
  ops.rename = renameOp;
  ops.utimens = utimensOp;
  ops.statfs = statfsOp;
  // Writable arrays because fuse_main takes char*, not const char*; -s runs the callbacks one at a
  // time.
  char name[] = "refusing_fs", fg[] = "-f", single[] = "-s";
  char* args[] = {name, fg, single, argv[2], nullptr};
  // The count of 4 leaves out the closing nullptr.
  return fuse_main(4, args, &ops, nullptr);
}
