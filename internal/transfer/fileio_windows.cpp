#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "sys/wide.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {

namespace {

// The errno value callers test for (a full disk, a share that went away, a refused
// open), from Windows' own error number.
int errnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE: return ELOOP;
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_REM_NOT_LIST: return ENOTCONN;
    case ERROR_NOT_READY: return ENODEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
  }
}

// The system's text for err, in UTF-8, lower-cased at its start and without the
// full stop and line end Windows puts after it.
std::string textOf(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n > 0 && buf ? sys::utf16ToUtf8(std::wstring_view(buf, n)) : "error " + std::to_string(err);
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

[[noreturn]] void throwWin(const std::string& op, const std::string& path, DWORD err) {
  throw Error(op + " " + path + ": " + textOf(err))
      .withCause(std::make_exception_ptr(std::system_error(errnoOf(err), std::generic_category())));
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A link the system would follow to somewhere else: a symbolic link or a junction.
// Other reparse points (a cloud file's placeholder, a deduplicated file) hold the
// file's own bytes.
bool isLink(HANDLE h, bool& reparse) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  reparse = false;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return reparse && IsReparseTagNameSurrogate(tag.ReparseTag);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

File::File(const fs::path& path, unsigned flags, unsigned) : path_(sys::utf8FromPath(path)) {
  if (int err = openFault(path_, flags)) throwSys("open", path_, err);
  DWORD access = FILE_READ_ATTRIBUTES;
  if (flags & kOpenRead) access |= GENERIC_READ;
  if (flags & kOpenWrite) access |= GENERIC_WRITE;
  const bool create = flags & kOpenCreate, truncate = flags & kOpenTruncate, noFollow = flags & kOpenNoFollow;
  // A link is refused before anything is done to it: with kOpenNoFollow the file is
  // emptied only after the check.
  const bool truncateOnOpen = truncate && !noFollow;
  DWORD disposition = OPEN_EXISTING;
  if (create && (flags & kOpenExclusive))
    disposition = CREATE_NEW;
  else if (create)
    disposition = truncateOnOpen ? CREATE_ALWAYS : OPEN_ALWAYS;
  else if (truncateOnOpen)
    disposition = TRUNCATE_EXISTING;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (flags & kOpenSequential) attrs |= FILE_FLAG_SEQUENTIAL_SCAN;
  // Handles are not inherited: the security attributes are left out.
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                         attrs | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) throwWin("open", path_, GetLastError());
  if (noFollow) {
    bool reparse = false;
    if (isLink(h, reparse)) {
      CloseHandle(h);
      throwSys("open", path_, ELOOP);
    }
    if (reparse) {
      // Opened as itself, a placeholder shows no bytes: open it as a file.
      CloseHandle(h);
      h = CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, attrs, nullptr);
      if (h == INVALID_HANDLE_VALUE) throwWin("open", path_, GetLastError());
    }
  }
  h_ = reinterpret_cast<std::intptr_t>(h);
  append_ = (flags & kOpenAppend) != 0;
  if (truncate && !truncateOnOpen) this->truncate(0);
}

File::File(File&& o) noexcept : h_(o.h_), append_(o.append_), path_(std::move(o.path_)) { o.h_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(handleOf(h_));
    h_ = o.h_;
    append_ = o.append_;
    path_ = std::move(o.path_);
    o.h_ = -1;
  }
  return *this;
}

File::~File() {
  if (h_ != -1) CloseHandle(handleOf(h_));
}

size_t File::read(char* p, size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(handleOf(h_), p, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    throwWin("read", path_, err);
  }
  return got;
}

void File::write(const char* p, size_t n) {
  if (append_) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handleOf(h_), zero, nullptr, FILE_END)) throwWin("seek", path_, GetLastError());
  }
  while (n > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (int err = writeFault(path_, want, false)) throwSys("write", path_, err);
    if (!WriteFile(handleOf(h_), p, want, &put, nullptr)) throwWin("write", path_, GetLastError());
    if (put == 0) throwWin("write", path_, ERROR_WRITE_FAULT);
    p += put;
    n -= put;
  }
}

// A handle's caching is fixed when it is opened: writes stay as they are.
bool File::setDirect(bool on) { return !on; }

size_t File::readAt(char* p, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const uint64_t pos = static_cast<uint64_t>(off) + got;
    at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD k = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    if (!ReadFile(handleOf(h_), p + got, want, &k, &at)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      throwWin("read", path_, err);
    }
    if (k == 0) break;
    got += k;
  }
  return got;
}

FileInfo File::info() const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(handleOf(h_), &fi)) throwWin("stat", path_, GetLastError());
  // FILETIME counts 100 ns steps from 1601; the Unix epoch is 11,644,473,600 s later.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
                           fi.ftLastWriteTime.dwLowDateTime) -
      116'444'736'000'000'000LL;
  FileInfo out;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  out.modNs = ticks * 100;
  out.regular = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return out;
}

void File::truncate(int64_t size) {
  // Sets the length without moving the file's position, as ftruncate does.
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(h_), FileEndOfFileInfo, &eof, sizeof eof))
    throwWin("truncate", path_, GetLastError());
}

void File::seek(int64_t off) {
  LARGE_INTEGER to{};
  to.QuadPart = off;
  if (!SetFilePointerEx(handleOf(h_), to, nullptr, FILE_BEGIN)) throwWin("seek", path_, GetLastError());
}

void File::sync() {
  if (FlushFileBuffers(handleOf(h_))) return;
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED) throwWin("sync", path_, err);
  // Only a handle that may write can flush: a file opened for reading is flushed
  // through a second handle of the same file.
  HANDLE w = ReOpenFile(handleOf(h_), GENERIC_WRITE, kShareAll, 0);
  if (w == INVALID_HANDLE_VALUE) throwWin("sync", path_, GetLastError());
  BOOL ok = FlushFileBuffers(w);
  err = GetLastError();
  CloseHandle(w);
  if (!ok) throwWin("sync", path_, err);
}

// Windows has no call that starts or awaits the writing of a range: the cache
// manager writes behind on its own, and the final sync waits for the rest.
void File::startWriteback(int64_t, int64_t) {}
void File::awaitWriteback(int64_t, int64_t) {}

void File::close() {
  if (h_ == -1) return;
  HANDLE h = handleOf(h_);
  h_ = -1;
  if (!CloseHandle(h)) throwWin("close", path_, GetLastError());
}

// Windows cannot flush a folder; its renames here are written through. A folder that
// is not there is still an error, as where folders are synced.
void syncFolderNow(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(L".") : dir;
  DWORD attrs = GetFileAttributesW(d.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) throwWin("sync", sys::utf8FromPath(d), GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throwWin("sync", sys::utf8FromPath(d), ERROR_DIRECTORY);
}

void renameFile(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throwWin("rename", sys::utf8FromPath(from) + " " + sys::utf8FromPath(to), GetLastError());
}

bool renameNoReplace(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  throwWin("rename", sys::utf8FromPath(from) + " " + sys::utf8FromPath(to), err);
}

}  // namespace cuebolt::transfer
