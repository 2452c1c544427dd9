#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "sys/host.h"
#include "sys/wide.h"
#include "sys/winproc.h"

namespace cuebolt::sys {

namespace fs = std::filesystem;

namespace {

LazyProc<BOOL WINAPI(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER)> getDiskFreeSpaceEx{
    "kernel32.dll", "GetDiskFreeSpaceExW"};
LazyProc<HANDLE WINAPI()> getCurrentProcess{"kernel32.dll", "GetCurrentProcess"};
LazyProc<BOOL WINAPI(HANDLE, DWORD)> setPriorityClass{"kernel32.dll", "SetPriorityClass"};

// "\\?\C:\x" is "C:\x", "\\?\UNC\host\share" is "\\host\share".
std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(LR"(\\?\UNC\)", 0) == 0) return L"\\" + p.substr(7);
  if (p.rfind(LR"(\\?\)", 0) == 0) return p.substr(4);
  return p;
}

// The first argument of a command line by the rules for a program's own name: up to
// the first blank, or the text between a leading pair of double quotes.
std::wstring firstArgument(std::wstring_view line) {
  if (!line.empty() && line.front() == L'"') {
    line.remove_prefix(1);
    return std::wstring(line.substr(0, line.find(L'"')));
  }
  return std::wstring(line.substr(0, line.find_first_of(L" \t")));
}

bool examinable(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::string envVar(const char* name) {
  std::wstring wname = utf8ToUtf16(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return utf16ToUtf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string reportedHostname() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return utf16ToUtf8(std::wstring_view(buf, n));
}

std::string exe() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      // The system cannot tell: the first argument of the command line it is.
      return utf16ToUtf8(firstArgument(GetCommandLineW()));
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Links resolved: the final path of the file the name leads to.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return utf16ToUtf8(path);
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= final.size()) return utf16ToUtf8(path);
  final.resize(n);
  return utf16ToUtf8(withoutLongPrefix(final));
}

uint64_t diskFree(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(pathFromUtf8(path), ec);
  if (ec) p = pathFromUtf8(path);
  while (!examinable(p)) {
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) throw Error("không đọc được dung lượng ổ");
    p = parent;
  }
  auto fn = getDiskFreeSpaceEx.get();
  if (!fn) throw Error("không đọc được dung lượng ổ");
  ULARGE_INTEGER avail{};
  if (!fn(p.c_str(), &avail, nullptr, nullptr))
    throw Error("GetDiskFreeSpaceExW " + utf8FromPath(p) + ": " +
                std::system_category().message(static_cast<int>(GetLastError())));
  return avail.QuadPart;
}

void hideDir(const std::string& dir) {
  std::wstring w = utf8ToUtf16(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_HIDDEN)) return;
  SetFileAttributesW(w.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN);
}

void lowerPriority() {
  auto current = getCurrentProcess.get();
  auto set = setPriorityClass.get();
  if (current && set) set(current(), BELOW_NORMAL_PRIORITY_CLASS);
}

// Sockets are no C runtime descriptors on Windows and have no such limit.
void raiseOpenFileLimit() {}

}  // namespace cuebolt::sys
