#pragma once
// The launcher: what a user starts. It makes sure a service runs (starting the
// supervisor detached when no worker answers) and shows the page: in the desktop
// window program when it can, else in a browser window.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace cuebolt::app {

struct LauncherOptions {
  std::string dir;                        // the configuration folder
  int basePort = 40404;                   // the page port when no worker tells its own
  bool noUI = false;
  std::vector<std::string> serviceArgs;   // "--service" and the passed arguments
  std::string windowProgram;              // the window program's path ("" = none)

  std::function<bool(int port)> isRunningAt;
  // Whether a supervisor holds its guard port. A worker that answers with none
  // over it counts as not running: it is stopping (its supervisor was killed), and
  // a new supervisor is started to take over. Unset: not asked.
  std::function<bool()> supervised;
  // Starts the supervisor detached; throws Error when it cannot.
  std::function<void(const std::vector<std::string>&)> detach;
  // Runs the supervisor in this process; its exit code.
  std::function<int()> becomeSupervisor;
  // Opens the page in a browser window; throws Error when it cannot.
  std::function<void(const std::string& address, const std::string& profile)> openUI;
  bool quiet = false;

  Duration serviceWait = std::chrono::seconds(12);
  Duration settle = std::chrono::milliseconds(250);
  Duration windowWait = std::chrono::seconds(25);
};

int runLauncher(const LauncherOptions& o);

// Starts the window program on the page and waits up to `wait` for its first line.
// True when the window counts as shown: it said "ready", or said nothing in time.
// False when the program is missing, cannot start, or ended or said anything else
// (then it has ended when this returns). Its standard error goes to logs/window.log.
bool openWindow(const std::string& dir, const std::string& address, const std::string& program,
                Duration wait);

}  // namespace cuebolt::app
