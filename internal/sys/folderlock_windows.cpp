#include <windows.h>

#include "base/error.h"
#include "sys/folderlock.h"
#include "sys/wide.h"

namespace cuebolt::sys {

std::unique_ptr<FolderLock> FolderLock::take(const std::string& dir, const std::string& name) {
  std::string path = dir + "\\" + name;
  // Shared opening: the lock, not the sharing mode, is what keeps a second holder out
  // (a reader of the folder may still look at the file). Not inheritable.
  HANDLE h = CreateFileW(utf8ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw Error("open " + path + ": " + std::to_string(GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return nullptr;
    throw Error("lock " + path + ": " + std::to_string(e));
  }
  return std::unique_ptr<FolderLock>(new FolderLock(reinterpret_cast<std::uintptr_t>(h)));
}

FolderLock::~FolderLock() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

}  // namespace cuebolt::sys
