#pragma once
// What the tests of the program's roles as real processes share: the program's run
// file and supervisor log, and a supervisor started as the program itself.
#include <signal.h>

#include <string>

#include "base/files.h"
#include "harness/harness.h"
#include "node/core/node.h"
#include "rolefiles.h"
#include "sys/process.h"

namespace cuebolt::app::rig {

using namespace std::chrono_literals;

inline int runPid(const fs::path& dir) {
  try {
    return Json::parse(readFile(dir / "run.json")).at("pid").get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

// A worker other than `not` has written its run file and answers on the port.
inline bool workerUp(const fs::path& dir, int port, int notPid = 0) {
  int pid = runPid(dir);
  return pid != 0 && pid != notPid && node::pingWorker(port, 2s);
}

// The same at the port its run file names.
inline bool workerUpAtRunPort(const fs::path& dir, int notPid) {
  int port = app::runPort(dir.string());
  return port > 0 && workerUp(dir, port, notPid);
}

inline std::string supervisorLog(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "logs" / "supervisor.log", ec) ? readFile(dir / "logs" / "supervisor.log") : "";
}

// The process id of the supervisor that started last, from its log; 0 when none.
inline int lastSupervisorPid(const fs::path& dir) {
  std::string log = supervisorLog(dir);
  auto at = log.rfind("supervisor start (pid ");
  return at == std::string::npos ? 0 : std::stoi(log.substr(at + 22));
}

// Something listens on 127.0.0.1 at the port (a supervisor's guard).
inline bool listening(int port) {
  try {
    test::RawClient c(port, "");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A supervisor started as the program itself, up once its worker answers.
struct Service {
  sys::Child proc;
  int base = 0;  // the base port of its command line
  int port = 0;  // where its worker answers; 0 when none came up

  explicit Service(const fs::path& dir) {
    // A port that was free when chosen may since have been taken by another test's
    // program: a supervisor whose guard port (base - 1) is held ends at once, and one
    // whose worker meets another node on its port ends with it. Either is a reason
    // to try other free ports, not a failure of the program.
    for (int attempt = 0; attempt < 4; ++attempt) {
      base = test::freeBasePort();
      proc = sys::spawn({.args = {test::programPath(), "--service", "--dir", dir.string(), "--port",
                                  std::to_string(base)},
                         .grouping = sys::Grouping::NewGroup});
      test::eventually(
          [&] {
            if (workerUpAtRunPort(dir, 0)) port = app::runPort(dir.string());
            return port != 0 || proc.waitFor(0s).has_value();
          },
          30s);
      if (port != 0 || !proc.waitFor(0s)) return;
    }
  }
  ~Service() {
    if (proc && !proc.waitFor(0s)) {
      // A supervisor that does not stop in time is ended with its group (the worker
      // too).
      if (!proc.signal(SIGTERM) || !proc.waitFor(20s)) {
        proc.kill();
        proc.waitFor(10s);
      }
    }
  }
};

}  // namespace cuebolt::app::rig
