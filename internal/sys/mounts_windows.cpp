#include <windows.h>

#include "sys/host.h"
#include "sys/mounts.h"
#include "sys/wide.h"
#include "sys/winpath.h"
#include "sys/winproc.h"

namespace cuebolt::sys {

namespace {

LazyProc<DWORD WINAPI()> getLogicalDrives{"kernel32.dll", "GetLogicalDrives"};
LazyProc<UINT WINAPI(LPCWSTR)> getDriveType{"kernel32.dll", "GetDriveTypeW"};
LazyProc<DWORD WINAPI(LPCWSTR, LPWSTR, LPDWORD)> wnetGetConnection{"mpr.dll", "WNetGetConnectionW"};

std::vector<Mount> platformMounts() {
  auto drives = getLogicalDrives.get();
  auto type = getDriveType.get();
  auto connection = wnetGetConnection.get();
  if (!drives || !type || !connection) return {};
  return networkDrives(
      drives(), [&](const std::string& root) { return type(utf8ToUtf16(root).c_str()); },
      [&](const std::string& drive) -> std::optional<std::string> {
        wchar_t buf[1024];
        DWORD n = 1024;
        if (connection(utf8ToUtf16(drive).c_str(), buf, &n) != NO_ERROR) return std::nullopt;
        return utf16ToUtf8(buf);
      });
}

}  // namespace

std::string normalPath(std::string_view path) {
  if (path.empty()) return {};
  return windowsCleanPath(path);
}

std::optional<std::string> under(std::string_view path, std::string_view root) { return windowsUnder(path, root); }

// Windows opens \\host\share paths itself, mapped to a drive or not.
std::string MountTable::localPath(std::string_view path) { return std::string(path); }

MountTable& systemMounts() {
  // Never destroyed: a share probe that outlived its caller's limit may still be
  // reading the table while the process exits.
  static MountTable& table = *new MountTable([] {
    std::string test = envVar("BOLTCUE_TEST_MOUNTS");
    if (!test.empty()) return testMounts(test);
    return platformMounts();
  });
  return table;
}

}  // namespace cuebolt::sys
