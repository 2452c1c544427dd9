#include "roles.h"

#include <cstdio>

#include "node/worker.h"

namespace cuebolt::app {

// Until the supervisor and the launcher exist, both run the worker in the
// foreground and print the page address, so a node can be used at all.
int runSupervisor(const std::string& dir, const Flags& f) {
  return node::runWorker({.dir = dir, .port = f.port, .echo = f.echo, .headless = true});
}

int runLauncher(const std::string& dir, const Flags& f) {
  std::fprintf(stderr, "Cuebolt: the page is at http://127.0.0.1:%d/ once the node has started\n",
               f.port ? f.port : 40404);
  return node::runWorker({.dir = dir, .port = f.port, .echo = f.echo, .headless = true});
}

}  // namespace cuebolt::app
