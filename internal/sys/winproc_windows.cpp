#include <windows.h>

#include <string>

#include "sys/winproc.h"

namespace cuebolt::sys {

AnyProc systemProc(const char* library, const char* procedure) {
  // Never from the program's own or the current folder, where a planted copy of a
  // system library could sit.
  HMODULE lib = LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    // Systems without the search flags: the system folder's full path.
    char dir[MAX_PATH + 1];
    UINT n = GetSystemDirectoryA(dir, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return nullptr;
    std::string full = std::string(dir, n) + "\\" + library;
    lib = LoadLibraryA(full.c_str());
  }
  if (!lib) return nullptr;
  return reinterpret_cast<AnyProc>(GetProcAddress(lib, procedure));
}

}  // namespace cuebolt::sys
