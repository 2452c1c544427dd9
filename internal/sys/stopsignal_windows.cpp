#include <windows.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/stopsignal.h"

namespace cuebolt::sys {

namespace {

// The system calls the handler on a thread of its own; the one watch lives here.
std::mutex gMu;
std::condition_variable gEnded;
StopSignals* gWatch = nullptr;
std::function<void(int)>* gOnStop = nullptr;
HWND gWindow = nullptr;  // the watch's window, once its thread made it

// How long a close of the console, or the end of the session, waits for the
// program's stop; the system allows about five seconds before it ends the process
// itself.
constexpr auto kCloseWait = std::chrono::milliseconds(4500);

// Asks the watch to stop, with the signal's number; when `waitEnd`, returns only once
// the watch has ended (the program's stop done) or the wait is over. False when no
// watch was there to ask.
bool requestStop(int sig, bool waitEnd) {
  std::function<void(int)> fn;
  StopSignals* watch = nullptr;
  {
    std::lock_guard lk(gMu);
    if (!gOnStop) return false;
    fn = *gOnStop;
    watch = gWatch;
  }
  fn(sig);
  if (waitEnd) {
    std::unique_lock lk(gMu);
    gEnded.wait_for(lk, kCloseWait, [watch] { return gWatch != watch; });
  }
  return true;
}

BOOL WINAPI onControl(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  return requestStop(interrupt ? SIGINT : SIGTERM, !interrupt) ? TRUE : FALSE;
}

// The window's own message for the end of the watch.
constexpr UINT kEndWatch = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"CueboltStopWatch";

// A program with no console (the supervisor and its worker) hears of a close
// (taskkill without /f) and of the end of the session (log-off, shut-down) only
// through a top-level window: both become the same stop as the console's close.
LRESULT CALLBACK onWindowMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_CLOSE:
      // The stop ends the watch, and the window with it.
      requestStop(SIGTERM, false);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The system may end the process as soon as this returns.
      if (w) requestStop(SIGTERM, true);
      return 0;
    case kEndWatch:
      DestroyWindow(h);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

void runWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = onWindowMessage;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);  // fails harmlessly when a watch before this one registered it
  // A real top-level window, never shown: a message-only window gets no end-session
  // broadcast. Without a window system to make it in, the console's events remain.
  HWND h = CreateWindowExW(0, kWindowClass, L"Cuebolt", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           wc.hInstance, nullptr);
  if (!h) return;
  {
    std::lock_guard lk(gMu);
    if (!gOnStop) {
      // The watch ended while the window was being made.
      DestroyWindow(h);
      return;
    }
    gWindow = h;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

void StopSignals::prepare() {}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  {
    std::lock_guard lk(gMu);
    gWatch = this;
    gOnStop = &onStop_;
    gWindow = nullptr;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
  thread_ = std::thread(runWindow);
}

StopSignals::~StopSignals() {
  ending_ = true;
  HWND window = nullptr;
  {
    std::lock_guard lk(gMu);
    gWatch = nullptr;
    gOnStop = nullptr;
    window = gWindow;
    gWindow = nullptr;
  }
  gEnded.notify_all();
  if (window) PostMessageW(window, kEndWatch, 0, 0);
  thread_.join();
  // The console handler stays registered: with no watch it declines, and the
  // system's default (ending the process) takes over.
}

}  // namespace cuebolt::sys
