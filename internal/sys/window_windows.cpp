#include <windows.h>

#include "sys/window.h"
#include "sys/winproc.h"

namespace cuebolt::sys {

namespace {

LazyProc<BOOL WINAPI(DWORD)> allowSetForegroundWindow{"user32.dll", "AllowSetForegroundWindow"};
LazyProc<HWND WINAPI(LPCWSTR, LPCWSTR)> findWindow{"user32.dll", "FindWindowW"};
LazyProc<BOOL WINAPI(HWND, UINT, WPARAM, LPARAM)> postMessage{"user32.dll", "PostMessageW"};

}  // namespace

// The window program is found by its window's class and title, not through a socket.
std::string windowSocketPath() { return {}; }

bool sendWindowMessage(std::string_view) { return false; }

void closeAppWindow() {
  auto find = findWindow.get();
  auto post = postMessage.get();
  if (!find || !post) return;
  if (HWND w = find(L"webview", L"Cuebolt")) post(w, WM_CLOSE, 0, 0);
}

void allowForeground(int pid) {
  if (auto allow = allowSetForegroundWindow.get()) allow(static_cast<DWORD>(pid));
}

}  // namespace cuebolt::sys
