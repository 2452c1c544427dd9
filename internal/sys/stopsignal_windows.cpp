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

// How long a close of the console waits for the program's stop; the system allows
// about five seconds before it ends the process itself.
constexpr auto kCloseWait = std::chrono::milliseconds(4500);

BOOL WINAPI onControl(DWORD type) {
  std::function<void(int)> fn;
  StopSignals* watch = nullptr;
  {
    std::lock_guard lk(gMu);
    if (!gOnStop) return FALSE;
    fn = *gOnStop;
    watch = gWatch;
  }
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  fn(interrupt ? SIGINT : SIGTERM);
  if (!interrupt) {
    std::unique_lock lk(gMu);
    gEnded.wait_for(lk, kCloseWait, [watch] { return gWatch != watch; });
  }
  return TRUE;
}

}  // namespace

void StopSignals::prepare() {}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  {
    std::lock_guard lk(gMu);
    gWatch = this;
    gOnStop = &onStop_;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() {
  ending_ = true;
  {
    std::lock_guard lk(gMu);
    gWatch = nullptr;
    gOnStop = nullptr;
  }
  gEnded.notify_all();
  // The handler stays registered: with no watch it declines, and the system's
  // default (ending the process) takes over.
}

}  // namespace cuebolt::sys
