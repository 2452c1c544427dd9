#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "base/error.h"
#include "sys/lifeline.h"

namespace cuebolt::sys {

Lifeline::Lifeline() {
  HANDLE rd = nullptr, wr = nullptr;
  // Neither end is inheritable: spawn() hands the reading end to its one child only.
  if (!CreatePipe(&rd, &wr, nullptr, 0)) throw Error("CreatePipe: " + std::to_string(GetLastError()));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(rd), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(rd);
    CloseHandle(wr);
    throw Error("pipe: no descriptor left");
  }
  read_.reset(fd);
  write_ = reinterpret_cast<std::uintptr_t>(wr);
}

Lifeline::~Lifeline() { CloseHandle(reinterpret_cast<HANDLE>(write_)); }

bool stdinIsPipe() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  return in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE;
}

// An anonymous pipe cannot be waited on as an object; peeking tells whether its
// writing end is gone without taking anything from it.
bool stdinClosed(Duration wait) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD avail = 0;
  if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
  if (avail > 0) {
    // Nothing is ever written; bytes that come anyway are dropped.
    char buf[256];
    DWORD got = 0;
    ReadFile(in, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr);
    return false;
  }
  Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  return false;
}

}  // namespace cuebolt::sys
