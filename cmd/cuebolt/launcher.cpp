#include "launcher.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "rolefiles.h"
#include "sys/process.h"
#include "sys/window.h"

namespace cuebolt::app {

bool openWindow(const std::string& dir, const std::string& address, const std::string& program,
                Duration wait) {
  // findExecutable adds ".exe" on Windows.
  const std::string exe = program.empty() ? std::string() : sys::findExecutable(program);
  if (exe.empty()) return false;
  makeLogsDir(dir);
  sys::Fd log = sys::openAppend(logsDir(dir) + "/window.log", 0644);
  sys::Child window;
  try {
    window = sys::spawn({.args = {exe, "--url", address, "--dir", dir},
                         .out = sys::Redirect::pipe(),
                         .err = log ? sys::Redirect::to(log.get()) : sys::Redirect::null(),
                         .grouping = sys::Grouping::NewGroup});
  } catch (const Error&) {
    return false;
  }
  log.reset();
  sys::allowForeground(window.pid());
  sys::Fd out = window.takeStdout();
  sys::LineRead first = sys::readLine(out.get(), wait);
  if (first.kind == sys::LineRead::Kind::Timeout || trimSpace(first.text) == "ready") {
    window.release();
    return true;
  }
  out.reset();
  window.wait();
  return false;
}

int runLauncher(const LauncherOptions& o) {
  int p = runPort(o.dir);
  bool running = p != 0 && o.isRunningAt(p) && (!o.supervised || o.supervised());
  if (!running && o.supervised) {
    // A supervisor holds the guard with no worker answering: it is ending (its worker
    // quit a moment ago) or bringing its worker back. A second one started now would
    // find the guard taken and end, and the first might be gone a moment later,
    // leaving none: wait for the worker's answer or the guard's release first.
    auto until = Clock::now() + o.serviceWait;
    while (o.supervised() && Clock::now() < until) {
      int q = runPort(o.dir);
      if (q != 0 && o.isRunningAt(q)) {
        p = q;
        running = true;
        break;
      }
      std::this_thread::sleep_for(o.settle);
    }
  }
  if (!running) {
    try {
      o.detach(o.serviceArgs);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Cuebolt: %s\n", errorText(e).c_str());
      return o.becomeSupervisor();
    }
    auto until = Clock::now() + o.serviceWait;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(o.settle);
      int q = runPort(o.dir);
      if (q > 0 && o.isRunningAt(q)) {
        p = q;
        break;
      }
    }
  }
  if (p == 0) p = o.basePort;
  if (o.noUI) return 0;
  std::string address = fmt::format("http://127.0.0.1:{}/", p);
  if (openWindow(o.dir, address, o.windowProgram, o.windowWait)) return 0;
  // No window shows the page (no window program, or no display for it): the address
  // goes to the terminal, so a user on a machine without a screen knows where to look.
  std::printf("Cuebolt: %s\n", address.c_str());
  std::fflush(stdout);
  if (o.quiet) return 0;
  try {
    o.openUI(address, o.dir + "/ui-profile");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: mở cửa sổ lỗi: %s — mở %s\n", errorText(e).c_str(), address.c_str());
  }
  return 0;
}

}  // namespace cuebolt::app
