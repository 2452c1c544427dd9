#pragma once
#include <string>

namespace cuebolt::node {

struct WorkerOptions {
  std::string dir;   // configuration folder (empty: the default)
  int port = 0;      // HTTP port override, 0 = none
  bool echo = false;
  bool headless = false;  // foreground run without supervisor: no stop marker
};

// The worker role: builds and starts the node, waits for an interrupt or
// termination signal or a quit request, stops the node. Exit codes: 0 stopped
// (with the marker worker.stopped unless headless), 1 failed, 3 restart requested,
// 4 another node already answers, 5 another worker holds the configuration folder.
// Call before any other thread is started: it takes over the two signals for the
// whole process.
//
// The worker holds its configuration folder for its whole life (the lock file
// worker.lock): two workers on one folder would share a node id and overwrite each
// other's configuration and run file. A worker (not headless) whose standard input
// is a pipe takes it as its supervisor's lifeline and stops when it closes: no
// worker runs on unsupervised after its supervisor was killed.
inline constexpr int kFolderHeldCode = 5;
int runWorker(const WorkerOptions& o);

// RFC 3339 local time with seconds and zone offset ("2026-03-05T09:07:00+07:00").
std::string rfc3339Now();

}  // namespace cuebolt::node
