#include "node/core/worker.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "node/core/node.h"
#include "sys/process.h"

namespace cuebolt::node {

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

int runWorker(const WorkerOptions& o) {
  // Every thread started from here on inherits the blocked mask, so the two
  // signals reach only the waiting thread below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sys::returnLargeBuffersAtOnce();

  std::unique_ptr<Node> n;
  try {
    n = Node::create(o.dir, o.echo || o.headless, o.port, false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", errorText(e).c_str());
    return 1;
  }
  try {
    n->start();
  } catch (const Error& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", e.text().c_str());
    return e.is(ErrAlreadyRunning) ? 4 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", e.what());
    return 1;
  }

  std::thread signals([&n, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) n->quit().tryPush(-sig);
  });
  auto ctx = Context::background();
  int result = n->quit().pop(ctx).value_or(0);
  bool bySignal = result < 0;
  if (bySignal) result = 0;
  n->stop();
  if (!bySignal) pthread_kill(signals.native_handle(), SIGTERM);  // wake the waiting thread
  signals.join();
  if (result == 0 && !o.headless) {
    std::ofstream f(fs::path(n->dir()) / "worker.stopped", std::ios::trunc);
    f << rfc3339Now();
  }
  return result;
}

}  // namespace cuebolt::node
