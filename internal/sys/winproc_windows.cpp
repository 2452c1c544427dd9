#include <windows.h>

#include <string>

#include "sys/wide.h"
#include "sys/winproc.h"

namespace cuebolt::sys {

AnyProc systemProc(const char* library, const char* procedure) {
  std::wstring name = utf8ToUtf16(library);
  // Never from the program's own or the current folder, where a planted copy of a
  // system library could sit.
  HMODULE lib = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    // Systems without the search flags: the system folder's full path.
    wchar_t dir[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return nullptr;
    std::wstring full = std::wstring(dir, n) + L"\\" + name;
    lib = LoadLibraryW(full.c_str());
  }
  if (!lib) return nullptr;
  return reinterpret_cast<AnyProc>(GetProcAddress(lib, procedure));
}

}  // namespace cuebolt::sys
