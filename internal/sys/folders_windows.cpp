/*
 * Gathers the environment's values and the temporary folder for the Windows folder rules.
 */
#include <windows.h>

#include "sys/folders.h"
#include "sys/host.h"
#include "sys/wide.h"

namespace cuebolt::sys {

namespace {

std::string tempFolder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // Zero means failure and a larger count means the buffer was too small; both give an empty
  // string.
  if (n == 0 || n > MAX_PATH + 1) return {};
  return utf16ToUtf8(std::wstring_view(buf, n));
}

}  // namespace

std::string configDir() { return windowsConfigDir(envVar("BOLTCUE_HOME"), envVar("APPDATA"), tempFolder()); }

std::string defaultMediaRoot() { return windowsMediaRoot(envVar("USERPROFILE"), configDir()); }

}  // namespace cuebolt::sys
