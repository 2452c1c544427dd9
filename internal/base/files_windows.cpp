#include <windows.h>

#include <io.h>

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"

namespace cuebolt {

namespace {

Error winError(const std::string& what, const fs::path& p) {
  const std::u8string name = p.u8string();  // string() would be in the ANSI code page
  return Error(what + " " + std::string(name.begin(), name.end()) + ": " +
               std::system_category().message(static_cast<int>(GetLastError())));
}

// A handle closed when it goes out of scope.
struct FileHandle {
  HANDLE h;
  explicit FileHandle(HANDLE h) : h(h) {}
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), want, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Renames `from` onto `to`, replacing it. Windows refuses to replace a file that
// another process has open without sharing its deletion (access denied, a sharing or
// lock violation): what a reader of the run file, the indexer or a virus scanner
// does for a moment. A refusal of that kind is tried again for up to 2 s; a folder or
// a read-only file at `to` will not give way, and fails at once. False with the last
// error set when the rename failed.
bool replaceWaiting(const fs::path& from, const fs::path& to) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 50)) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) return false;
    const DWORD attrs = GetFileAttributesW(to.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      SetLastError(err);
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      SetLastError(err);
      return false;
    }
    Sleep(pause);
  }
}

}  // namespace

// Windows keeps a file's name durable with the rename itself (MOVEFILE_WRITE_THROUGH);
// folders cannot be flushed. The mode has no meaning there: the file takes the
// folder's access rules (the user's profile is the user's own).
void writeFileAtomic(const fs::path& path, std::string_view data, unsigned) {
  fs::path tmp = path;
  tmp += ".tmp-" + randomHex(4);
  {
    FileHandle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) throw winError("open", tmp);
    if (!writeAll(f.h, data)) {
      auto e = winError("write", tmp);
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(tmp.c_str());
      throw e;
    }
    if (!FlushFileBuffers(f.h)) {
      auto e = winError("fsync", tmp);
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(tmp.c_str());
      throw e;
    }
  }
  if (!replaceWaiting(tmp, path)) {
    const std::u8string name = path.filename().u8string();
    auto e = Error("lưu " + std::string(name.begin(), name.end()) + ": " +
                   std::system_category().message(static_cast<int>(GetLastError())));
    DeleteFileW(tmp.c_str());
    throw e;
  }
}

// Opened for writing in general (FlushFileBuffers wants that, not only the right to
// append); every append moves to the end first.
AppendFile::AppendFile(const fs::path& path, unsigned) : path_(path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw winError("open", path);
  h_ = reinterpret_cast<std::intptr_t>(h);
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

void AppendFile::append(std::string_view data) {
  const auto h = reinterpret_cast<HANDLE>(h_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END) || !writeAll(h, data)) throw winError("write", path_);
}

void AppendFile::syncData() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) throw winError("fdatasync", path_);
}

void appendFile(const fs::path& path, std::string_view data, unsigned mode) { AppendFile(path, mode).append(data); }

void syncFileData(const fs::path& path) {
  // Windows flushes only through a handle that may write.
  FileHandle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    auto err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    SetLastError(err);
    throw winError("open", path);
  }
  if (!FlushFileBuffers(f.h)) throw winError("fdatasync", path);
}

int64_t readAt(int fd, char* buf, size_t n, int64_t offset) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

}  // namespace cuebolt
