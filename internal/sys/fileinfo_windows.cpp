/*
 * Answers file questions through Win32 calls and turns their error codes into errno values, while
 * writeFd and fdSize work on C runtime descriptors. Path lookups start from the attributes call,
 * which needs no handle; fileInfo opens the target only when the entry is a reparse point.
 * openRegular checks the raw handle first and then wraps it in a descriptor, which decides who
 * must close it. Times and sizes arrive as two 32-bit halves and pass through the same small
 * converters everywhere.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "sys/fileinfo.h"
#include "sys/wide.h"

namespace cuebolt::sys {

namespace {

// The errno value callers word for a Windows error.
int errnoOf(DWORD e) {
  // Several codes fold into one errno: a file that another program holds open (a sharing
  // violation) comes out as EACCES, just like denied access, and a code not listed becomes EIO.
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

int lastErrno() { return errnoOf(GetLastError()); }

std::wstring wide(const std::string& path) { return sys::pathFromUtf8(path).wstring(); }

// Windows file times count 100 ns from 1601; Unix seconds count from 1970.
int64_t unixSeconds(FILETIME t) {
  // The division drops the fraction before the shift to 1970: 116444736015000000 becomes
  // 11644473601, and less 11644473600 that is second 1.
  uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
}

int64_t unixNanoseconds(FILETIME t) {
  uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The shift to 1970 comes before the multiplication, because a present-day count from 1601 times
  // 100 would not fit in 64 signed bits. 116444736015000000 leaves 15000000 ticks, which is
  // 1500000000 ns.
  return (static_cast<int64_t>(v) - 116444736000000000LL) * 100;
}

// The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and
// low 5 give 4294967301.
int64_t sizeOf(DWORD high, DWORD low) { return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low); }

FileInfo fromHandleInfo(const BY_HANDLE_FILE_INFORMATION& i) {
  FileInfo f;
  f.kind = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileInfo::Kind::Dir : FileInfo::Kind::File;
  f.size = f.kind == FileInfo::Kind::File ? sizeOf(i.nFileSizeHigh, i.nFileSizeLow) : 0;
  f.mtimeSec = unixSeconds(i.ftLastWriteTime);
  f.mtimeNs = unixNanoseconds(i.ftLastWriteTime);
  return f;
}

HANDLE openForInfo(const std::wstring& path, bool noFollow) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it a link to a folder
  // would be reported as Missing.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

FileInfo fileInfo(const std::string& path) {
  FileInfo f;
  std::wstring w = wide(path);
  WIN32_FILE_ATTRIBUTE_DATA a{};
  // This call describes a link itself, not its target, so the reparse bit must be tested before
  // the other facts are used.
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) {
    f.err = lastErrno();
    return f;
  }
  if (!(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    f.kind = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileInfo::Kind::Dir : FileInfo::Kind::File;
    f.size = f.kind == FileInfo::Kind::File ? sizeOf(a.nFileSizeHigh, a.nFileSizeLow) : 0;
    f.mtimeSec = unixSeconds(a.ftLastWriteTime);
    f.mtimeNs = unixNanoseconds(a.ftLastWriteTime);
    return f;
  }
  // A link: what it leads to, read through an open of the target.
  HANDLE h = openForInfo(w, false);
  if (h == INVALID_HANDLE_VALUE) {
    f.err = lastErrno();
    return f;
  }
  BY_HANDLE_FILE_INFORMATION i{};
  bool ok = GetFileInformationByHandle(h, &i);
  // Read before CloseHandle, which may replace the thread's last error.
  if (!ok) f.err = lastErrno();
  CloseHandle(h);
  return ok ? fromHandleInfo(i) : f;
}

FileInfo linkInfo(const std::string& path) {
  FileInfo f;
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &a)) {
    f.err = lastErrno();
    return f;
  }
  // The reparse bit is tested first, because a link to a folder carries the directory attribute as
  // well.
  f.kind = (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::Kind::Link
           : (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileInfo::Kind::Dir
                                                                 : FileInfo::Kind::File;
  f.size = f.kind == FileInfo::Kind::File ? sizeOf(a.nFileSizeHigh, a.nFileSizeLow) : 0;
  f.mtimeSec = unixSeconds(a.ftLastWriteTime);
  f.mtimeNs = unixNanoseconds(a.ftLastWriteTime);
  return f;
}

int makeDir(const std::string& path, unsigned) {
  return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : lastErrno();
}

std::optional<OpenFile> openRegular(const std::string& path, bool noFollow) {
  // With noFollow the link itself is opened, and the reparse test below then refuses it.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(h, &i) || GetFileType(h) != FILE_TYPE_DISK ||
      (i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(h);
    return std::nullopt;
  }
  // On success the descriptor owns the handle, and closing the descriptor closes both; until then
  // each failing path has to close the handle itself.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return std::nullopt;
  }
  OpenFile f{sys::Fd(fd)};
  f.size = sizeOf(i.nFileSizeHigh, i.nFileSizeLow);
  f.mtimeSec = unixSeconds(i.ftLastWriteTime);
  f.mtimeNs = unixNanoseconds(i.ftLastWriteTime);
  return f;
}

NewFileResult writeNewFile(const std::string& path, std::string_view data) {
  NewFileResult r;
  // CREATE_NEW makes an existing file an error (EEXIST), and share mode 0 keeps other opens out
  // until the handle is closed.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    r.open = lastErrno();
    return r;
  }
  DWORD n = 0;
  if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
    r.write = lastErrno();
  else
    r.shortWrite = n != data.size();
  if (!CloseHandle(h)) r.close = lastErrno();
  return r;
}

int removeFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : lastErrno(); }

int64_t writeFd(int fd, std::string_view data) {
  int64_t total = 0;
  while (!data.empty()) {
    // _write takes a 32-bit count and returns an int, so long data goes out in pieces of at most 1
    // GiB: 2.5 GiB takes at least three calls.
    unsigned want = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = _write(fd, data.data(), want);
    // Zero ends the loop too, since no progress would otherwise repeat forever.
    if (n <= 0) break;
    total += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return total;
}

int64_t fdSize(int fd) {
  int64_t n = _filelengthi64(fd);
  return n < 0 ? -1 : n;
}

int stderrFd() { return 2; }

// A network path that is not found reaches here as ENOENT through errnoOf, and so does a plain
// missing file: the answer alone cannot tell them apart.
bool shareGoneErrno(int err) {
  switch (err) {
    case ENOENT:  // the drive letter or the share's path no longer found
    case ENOTCONN:
    case ENODEV:
    case ENETDOWN:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace cuebolt::sys
